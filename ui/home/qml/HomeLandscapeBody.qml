import QtQuick
import "../kit"
import "../account"
import "../settings"
import ".."

// The home of a landscape tablet or a split window: the cards on the left (400 wide on a
// tablet, up to the gap around the page's centre when split) and, on the right, the compact
// status row with the connect button above the location panel of the lane in use. The tab
// bar floats over the bottom; both panes end above it.
Item {
    id: body
    objectName: "homeLandscape"
    property bool split: false
    property real bottomInset: 0
    readonly property real leftWidth: split ? width / 2 - 8 : 400
    readonly property real rightMargin: split ? 12 : 16

    Item {
        id: left
        objectName: "landscapeLeftPane"
        width: body.leftWidth
        anchors { top: parent.top; bottom: parent.bottom; left: parent.left; bottomMargin: body.bottomInset + 12 }
        PlainText {
            id: title
            objectName: "pageTitle"
            x: 20; y: 8
            text: shell.revision >= 0 ? shell.tr("home_title") : ""
            font.pixelSize: 28; font.bold: true; wrapMode: Text.NoWrap
        }
        Flickable {
            anchors { fill: parent; topMargin: 52; leftMargin: 20; rightMargin: 20 }
            contentHeight: cards.height
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            Column {
                id: cards
                width: parent.width
                spacing: 14
                NoticeRow {
                    objectName: "noticeBanner"
                    width: parent.width
                    visible: homePage.hasNotice
                    noticeTitle: homePage.noticeTitle
                    body: homePage.noticeBody
                    onTapped: homePage.openNoticeDetail()
                }
                LiveTrafficCardFrame { width: parent.width }
                HomeInviteCard { }
            }
        }
    }

    Rectangle {
        objectName: "landscapeRightPane"
        x: body.split ? body.width / 2 + 8 : body.width - body.rightMargin - width
        width: body.split ? body.width / 2 - 8 - body.rightMargin : 420
        anchors { top: parent.top; topMargin: 8; bottom: parent.bottom; bottomMargin: Math.max(body.rightMargin, body.bottomInset) }
        radius: 16
        color: Theme.pageSurface
        CompactStatusRow {
            id: statusRow
            width: parent.width
            height: implicitHeight
        }
        PlainText {
            id: routeHint
            objectName: "routeHint"
            visible: regionSelector.lane === "foreign"
            anchors { left: parent.left; right: parent.right; top: statusRow.bottom; leftMargin: 16; rightMargin: 16 }
            color: Theme.secondaryText
            font.pixelSize: 13
            text: shell.revision < 0 ? "" : shell.tr("home_international_hint_location")
        }
        RegionSelector {
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom
                      top: routeHint.visible ? routeHint.bottom : statusRow.bottom }
        }
    }
}
