import QtQuick
import "../kit"
import "../account"
import "../settings"
import ".."

// The home of a landscape tablet or a split window: the cards on the left (400 wide on a
// tablet, up to the gap around the page's centre when split) and, on the right, the compact
// status row with the connect button, the mode header (the lane's title and, with both modes
// offered, the mode button) and the location panel of the lane in use. The tab bar floats over
// the bottom; both panes end above it.
Item {
    id: body
    objectName: "homeLandscape"
    property bool split: false
    property real bottomInset: 0
    readonly property real leftWidth: split ? width / 2 - 8 : 400
    readonly property real rightMargin: split ? 12 : 16
    // The mode button was pressed: the page opens its mode pop-up under the given item.
    signal modeMenuRequested(Item anchor)
    // The live-traffic card's edit mode, the body's own back step.
    readonly property bool liveTrafficEditing: cards.liveFrame.editing
    function liveTrafficBack() { return cards.liveFrame.back() }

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
            HomeCardColumn {
                id: cards
                width: parent.width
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
        Item {
            id: modeHeader
            objectName: "landscapeModeHeader"
            anchors { left: parent.left; right: parent.right; top: statusRow.bottom; leftMargin: 16; rightMargin: 16 }
            height: Math.max(laneTitle.implicitHeight, modeButton.visible ? modeButton.height : 0) + 8
            KitText {
                id: laneTitle
                objectName: "locationTitle"
                anchors { left: parent.left; right: modeButton.visible ? modeButton.left : parent.right; rightMargin: 12
                          verticalCenter: parent.verticalCenter }
                text: shell.revision < 0 ? "" : regionSelector.title
                textStyle: KitStyles.rowTitle
                elide: Text.ElideRight
            }
            // The mode label; with both modes offered a tap opens the mode pop-up under it.
            HomeModeLabel {
                id: modeButton
                anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                expandable: homePage.safeOffered && homePage.fastOffered
                onMenuRequested: function(anchor) { body.modeMenuRequested(anchor) }
            }
        }
        // The lane panel of the lane in use (no header of its own): the route hint over the
        // foreign lane's list, shrinking as the list scrolls.
        LanePanel {
            id: lane
            anchors { left: parent.left; right: parent.right; top: modeHeader.bottom; bottom: parent.bottom }
            showHeader: false
            showCloseButton: false
            RouteHint {
                visible: regionSelector.lane === "foreign"
                width: parent.width
                list: lane.list
            }
        }
    }
}
