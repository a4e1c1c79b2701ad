import QtQuick
import Tavo.Kit 1.0
import "../kit"
import "../account"
import "../settings"
import ".."

// The home's card column, top to bottom: the notice banner (while the service has a notice),
// the live traffic card in its edit frame and the invite card. `collapse` is how far the home
// sheet has pushed the column away (0 at rest): the cards fade out and rise from 0.4 on. Items
// declared inside an instance follow the cards (the desktop's my apps).
Column {
    id: column
    property real collapse: 0
    // What lies behind the cards (the live traffic card's glass blurs it).
    property Item backdrop: null
    readonly property alias liveFrame: liveFrame
    readonly property var hide: Kit.cardHide(collapse, shell.reduceMotion)
    spacing: 14
    NoticeRow {
        objectName: "noticeBanner"
        width: parent.width
        visible: homePage.hasNotice
        noticeTitle: homePage.noticeTitle
        body: homePage.noticeBody
        opacity: column.hide.opacity
        transform: Translate { y: column.hide.shiftY }
        onTapped: homePage.openNoticeDetail()
    }
    LiveTrafficCardFrame { id: liveFrame; width: parent.width; collapseProgress: column.collapse; backdrop: column.backdrop }
    HomeInviteCard { collapseProgress: column.collapse }
}
