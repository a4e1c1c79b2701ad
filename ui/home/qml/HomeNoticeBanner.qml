import QtQuick
import Tavo.Kit 1.0
import "../kit"
import ".."

// The service's notice on the home: the notice entry with its title and one line of its body;
// a tap opens the notice's detail page over the home. As the home sheet pushes the cards away
// (`hideProgress` from 0.4 on) it fades out and rises by up to 60 (only fades with reduced motion).
NoticeRow {
    id: root
    property real hideProgress: 0
    readonly property var hide: Kit.cardHide(hideProgress, shell.reduceMotion)
    noticeTitle: homePage.noticeTitle
    body: homePage.noticeBody
    opacity: root.hide.opacity
    transform: Translate { y: root.hide.shiftY }
    onTapped: homePage.openNoticeDetail()
}
