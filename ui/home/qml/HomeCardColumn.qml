import QtQuick
import Tavo.Kit 1.0
import "../kit"
import "../account"
import "../settings"
import ".."

// The home's card column, top to bottom: the route line (where the tunnel goes; only on the
// desktop: the sheet's quick strip and the landscape connect bar say it), the notice banner (while the service has a notice),
// the live traffic card in its edit frame and the invite card. `collapse` is how far the home
// sheet has pushed the column away (0 at rest): the cards fade out and rise from 0.4 on. Items
// declared inside an instance follow the cards (the desktop's my apps).
Column {
    id: column
    property real collapse: 0
    property bool showRoute: true
    readonly property alias liveFrame: liveFrame
    readonly property var hide: Kit.cardHide(collapse, shell.reduceMotion)
    spacing: 14
    Rectangle {
        objectName: "routeCard"
        visible: column.showRoute
        width: parent.width
        height: routeColumn.implicitHeight + 24
        radius: 16
        color: Theme.groupSurface
        Column {
            id: routeColumn
            anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 14 }
            spacing: 4
            KitText { objectName: "routeStatus"; width: parent.width; text: homePage.routeStatus; color: Theme.secondaryText; textStyle: KitStyles.footnote }
            KitText { objectName: "routeDetail"; width: parent.width; text: homePage.routeDetail; textStyle: KitStyles.rowTitle }
        }
    }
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
    LiveTrafficCardFrame { id: liveFrame; width: parent.width; collapseProgress: column.collapse }
    HomeInviteCard { collapseProgress: column.collapse }
}
