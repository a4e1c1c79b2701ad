import QtQuick
import Tavo.Desktop 1.0
import "../home"
import ".."

// The home's live-traffic card in its edit frame, shown while the preference
// "com.tavo.cc/showHomeLiveTrafficCard" is on. Without a hovering pointer (touch layouts) a long
// press or a secondary click puts the card in edit mode: it wiggles and a remove badge at its
// top left takes it off the home. With a hovering pointer (the desktop layout) the badge shows
// while the pointer is over the card. A tap on the card or outside it, the badge, or a back
// request (the home page's back guard calls back()) end edit mode.
Item {
    id: frame
    objectName: "liveTrafficFrame"
    // The home's collapse progress: the card takes gestures only below 0.4.
    property real collapseProgress: 0
    // What lies behind the card (its glass blurs it).
    property Item backdrop: null
    visible: settingsState.showLiveTraffic
    implicitHeight: card.implicitHeight
    readonly property bool editing: edit.editing
    readonly property bool checked: edit.editing  // the object tree reads edit mode here
    // The home body's own back step: leaves edit mode; false when not editing.
    function back() { return edit.back() }

    LiveTrafficEdit {
        id: edit
        pointerMode: shell.layout === "desktop"
        interactive: frame.collapseProgress < 0.4
        hovered: hover.hovered
        // The desktop's animations switched off: edit mode without the wiggle.
        wiggleBlocked: shell.reduceMotion
    }
    HoverHandler { id: hover }

    // The wiggle: 160 ms each way around its rest value 0.5, while editing and not blocked.
    property real wiggleValue: 0.5
    SequentialAnimation {
        running: edit.wiggling && frame.visible
        loops: Animation.Infinite
        NumberAnimation { target: frame; property: "wiggleValue"; to: 1; duration: 80 }
        NumberAnimation { target: frame; property: "wiggleValue"; to: 0; duration: 160 }
        NumberAnimation { target: frame; property: "wiggleValue"; to: 0.5; duration: 80 }
        onRunningChanged: if (!running) frame.wiggleValue = 0.5
    }

    LiveTrafficCard {
        id: card
        width: parent.width
        backdrop: frame.backdrop
        hideProgress: frame.collapseProgress
        rotation: edit.wiggling ? edit.wiggleAngleDegrees(frame.wiggleValue) : 0
        MouseArea {
            objectName: "liveTrafficCardArea"
            anchors.fill: parent
            acceptedButtons: Qt.LeftButton | Qt.RightButton
            enabled: edit.interactive
            onPressAndHold: edit.pressGesture()
            onClicked: function(mouse) {
                if (mouse.button === Qt.RightButton) edit.pressGesture()
                else edit.tapCard()
            }
        }
    }

    // The remove badge: a 24 × 24 dark circle with a white bar in a 44 × 44 touch area.
    MouseArea {
        id: badge
        objectName: "liveTrafficRemove"
        visible: edit.badgeShown
        // Centred just inside the card's top-left corner.
        x: -18; y: -18
        width: 44; height: 44
        z: 2
        onClicked: {
            edit.removePressed()
            settingsState.switchLiveTraffic(false)
        }
        Rectangle {
            anchors.centerIn: parent
            width: 28; height: 28; radius: 14
            color: "#33000000"
        }
        Rectangle {
            anchors.centerIn: parent
            width: 24; height: 24; radius: 12
            color: "#FF2C2C2E"
            Rectangle { anchors.centerIn: parent; width: 10; height: 2; radius: 1; color: "white" }
        }
    }

    // A tap anywhere outside the card ends edit mode and goes on to what lies under it.
    MouseArea {
        parent: frame.Window.contentItem ? frame.Window.contentItem : frame
        anchors.fill: parent
        z: 1500
        visible: edit.editing
        onPressed: function(mouse) {
            const p = mapToItem(card, mouse.x, mouse.y)
            const b = mapToItem(badge, mouse.x, mouse.y)
            const onCard = p.x >= 0 && p.y >= 0 && p.x <= card.width && p.y <= card.height
            const onBadge = b.x >= 0 && b.y >= 0 && b.x <= badge.width && b.y <= badge.height
            if (!onCard && !onBadge) edit.tapOutside()
            mouse.accepted = false
        }
    }
    onVisibleChanged: if (!visible) edit.tapOutside()
}
