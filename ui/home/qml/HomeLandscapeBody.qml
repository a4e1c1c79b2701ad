import QtQuick
import "../kit"
import "../account"
import "../settings"
import ".."

// The home of a landscape tablet or a split window: the mode header over the top left, the cards
// on the left under it (400 wide on a tablet, up to the gap around the page's centre when split)
// and, on the right, the compact status row with the connect button, the lane's title and the
// mode panel (the safe mode's regions, or the fast mode's regions and applications pages, the
// phone sheet's pager). The tab bar floats over the bottom; both panes end above it.
Item {
    id: body
    objectName: "homeLandscape"
    property bool split: false
    property real bottomInset: 0
    // What the window's title bar covers of the page's top.
    property real topInset: 0
    readonly property real leftWidth: split ? width / 2 - 8 : 400
    readonly property real rightMargin: split ? 12 : 16
    // The mode button was pressed: the page opens its mode pop-up under the given item.
    signal modeMenuRequested(Item anchor)
    // An application of the fast mode's applications page was tapped, or its library asked for.
    signal appTapped(string name)
    signal openLibrary()
    // The live-traffic card's edit mode, the body's own back step.
    readonly property bool liveTrafficEditing: cards.liveFrame.editing
    function liveTrafficBack() { return cards.liveFrame.back() }

    Item {
        id: left
        objectName: "landscapeLeftPane"
        width: body.leftWidth
        anchors { top: parent.top; topMargin: body.topInset; bottom: parent.bottom; left: parent.left; bottomMargin: body.bottomInset + 12 }
        // The mode header over the cards' top, 20 in and 8 under the pane's top; with both
        // modes offered a tap opens the mode pop-up under it.
        Item {
            id: modeHeader
            objectName: "landscapeModeHeader"
            anchors { left: parent.left; right: parent.right; top: parent.top; leftMargin: 20; rightMargin: 20; topMargin: 8 }
            height: modeButton.height
            HomeModeLabel {
                id: modeButton
                anchors.left: parent.left
                expandable: homePage.safeOffered && homePage.fastOffered
                onMenuRequested: function(anchor) { body.modeMenuRequested(anchor) }
            }
        }
        // The cards scroll under the mode header's 52, their top edge fading out once scrolled.
        EdgeFadeMask {
            objectName: "homeCardsArea"
            anchors { fill: parent; topMargin: 52; leftMargin: 20; rightMargin: 20 }
            startFade: cardsFlick.contentY > 0 ? 52 : 0
            surface: Theme.background
            Flickable {
                id: cardsFlick
                objectName: "homeCards"
                anchors.fill: parent
                contentHeight: cards.height
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                HomeCardColumn {
                    id: cards
                    width: parent.width
                }
            }
        }
    }

    Rectangle {
        objectName: "landscapeRightPane"
        // Anchored from the far edge, so that with right-to-left text (mirrored anchors) the
        // panes swap sides together.
        width: body.split ? body.width / 2 - 8 - body.rightMargin : 420
        anchors { right: parent.right; rightMargin: body.rightMargin
                  top: parent.top; topMargin: body.topInset + 8; bottom: parent.bottom; bottomMargin: Math.max(body.rightMargin, body.bottomInset) }
        radius: 16
        color: Theme.pageSurface
        CompactStatusRow {
            id: statusRow
            width: parent.width
            height: implicitHeight
        }
        // The lane's title, when the mode has one; without it the mode panel starts right under
        // the status row.
        KitText {
            id: laneTitle
            objectName: "locationTitle"
            anchors { left: parent.left; right: parent.right; top: statusRow.bottom; leftMargin: 16; rightMargin: 16 }
            visible: text !== ""
            height: visible ? implicitHeight + 8 : 0
            verticalAlignment: Text.AlignVCenter
            text: shell.revision < 0 ? "" : regionSelector.title
            textStyle: KitStyles.rowTitle
            elide: Text.ElideRight
        }
        // The mode panel: the safe mode's regions, or the fast mode's two pages (the overseas
        // regions under their route hint and the user's applications, with tabs when both are
        // offered), as in the phone's sheet.
        Loader {
            id: modePanel
            objectName: "landscapeModePanel"
            anchors { left: parent.left; right: parent.right; top: laneTitle.bottom; bottom: parent.bottom
                      leftMargin: 16; rightMargin: 16; topMargin: laneTitle.visible ? 0 : 4 }
            sourceComponent: homeSheet.globalBody ? safePanel : fastPanel
        }
        Component {
            id: safePanel
            RegionSelector {}
        }
        Component {
            id: fastPanel
            LaneTabs {
                inSheet: false
                onAppTapped: function(name) { body.appTapped(name) }
                onOpenLibrary: body.openLibrary()
            }
        }
    }
}
