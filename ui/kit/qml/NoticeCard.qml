import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Tavo.Kit 1.0
import ".."

// A toast's card: the kind's icon, an optional title, the message, and a close button or
// closing by a tap. It hides itself after `duration` seconds (0: never), a time that stops
// while the pointer is over it, a button is held on it, it has the focus or it is being
// swiped (and, on the desktop, while the window is not the active one), and it can be swiped up
// to go. `closed` follows once it has gone.
Item {
    id: card
    property string message: ""
    property string title: ""
    property string kind: "info"
    property int duration: 5
    property bool inline: false
    property bool closeButton: false
    signal closed()

    readonly property real lineHeight: 20
    readonly property real padV: closeButton ? Math.max(12, (44 - lineHeight) / 2) : 12
    property real dragOffset: 0
    property bool dragging: false
    width: Math.min(560, parent ? parent.width - 40 : 560)
    implicitHeight: row.implicitHeight + 2 * padV
    height: implicitHeight
    opacity: 0
    transform: Translate { y: card.inline ? 0 : card.dragOffset + card.slide }
    property real slide: card.inline ? 0 : -8

    function close() { timing.dismiss() }

    ToastTiming {
        id: timing
        displaySeconds: card.duration
        onStartEntrance: entrance.start()
        onStartExit: exit.start()
        onDismissed: card.closed()
    }
    Component.onCompleted: timing.surroundingsReady()
    ParallelAnimation {
        id: entrance
        NumberAnimation { target: card; property: "opacity"; to: 1; duration: timing.entranceMs }
        NumberAnimation { target: card; property: "slide"; to: 0; duration: timing.entranceMs; easing.type: Easing.Bezier; easing.bezierCurve: [0.23, 1.0, 0.32, 1.0, 1, 1] }
        onFinished: timing.entranceCompleted()
    }
    NumberAnimation { id: exit; target: card; property: "opacity"; to: 0; duration: timing.entranceMs; onFinished: timing.exitFinished(false) }
    Behavior on dragOffset { enabled: !card.dragging; NumberAnimation { duration: 180; easing.type: Easing.Bezier; easing.bezierCurve: [0.215, 0.61, 0.355, 1.0, 1, 1] } }

    Rectangle {
        objectName: "noticeCard"
        anchors.fill: parent
        radius: 14
        color: "#F01C1C1E"
        border.color: Qt.rgba(1, 1, 1, 0.08)
    }
    HoverHandler {
        enabled: !card.inline
        onHoveredChanged: hovered ? timing.addPauseReason("hover") : timing.removePauseReason("hover")
    }
    // The keyboard focus inside the card (its close button), and on the desktop a window that is
    // not the active one, hold the card too.
    readonly property bool focusInside: {
        for (let f = Window.activeFocusItem; f; f = f.parent) if (f === card) return true
        return false
    }
    onFocusInsideChanged: if (!card.inline) focusInside ? timing.addPauseReason("focus") : timing.removePauseReason("focus")
    readonly property bool windowInactive: !card.inline && shell.layout === "desktop" && Window.window !== null && !Window.window.active
    onWindowInactiveChanged: windowInactive ? timing.addPauseReason("window") : timing.removePauseReason("window")
    MouseArea {
        anchors.fill: parent
        enabled: !card.closeButton || !card.inline
        property real lastY: 0
        property real lastT: 0
        property real velocity: 0
        onPressed: function(m) {
            if (!card.inline) timing.addPauseReason("pointer")
            lastY = m.y; lastT = Date.now(); velocity = 0
        }
        onPositionChanged: function(m) {
            if (card.inline) return
            if (!card.dragging && !timing.dismissing) { card.dragging = true; timing.addPauseReason("drag") }
            if (!card.dragging || timing.dismissing) return
            const dy = m.y - lastY, now = Date.now()
            if (now > lastT) velocity = dy / ((now - lastT) / 1000)
            lastT = now
            card.dragOffset = Kit.noticeSwipeOffset(card.dragOffset, dy)
        }
        onReleased: {
            if (!card.inline) timing.removePauseReason("pointer")
            if (card.dragging) {
                const go = Kit.noticeSwipeDismisses(card.dragOffset, velocity)
                card.dragging = false
                card.dragOffset = go ? -80 : 0
                if (go) timing.dismiss()
                timing.removePauseReason("drag")
            } else if (!card.closeButton) {
                timing.dismiss()
            }
        }
        onCanceled: {
            if (!card.inline) timing.removePauseReason("pointer")
            if (card.dragging) { card.dragging = false; card.dragOffset = 0; timing.removePauseReason("drag") }
        }
    }
    Row {
        id: row
        x: 16
        y: card.padV
        width: card.width - 32
        spacing: 10
        Rectangle {
            objectName: "noticeIcon"
            width: 18; height: 18; radius: 9
            y: (card.lineHeight - height) / 2
            color: card.kind === "success" ? Theme.accent : card.kind === "error" ? Theme.destructive
                 : card.kind === "warning" ? "#FFFFD60A" : Theme.lightGrey
            PlainText {
                objectName: "noticeIconMark"
                anchors.centerIn: parent
                text: card.kind === "success" ? "\u2713" : card.kind === "error" ? "!" : "i"
                color: "black"; font.pixelSize: 12; font.bold: true
            }
        }
        Column {
            width: row.width - 28 - (card.closeButton ? 44 : 0)
            KitText {
                visible: card.title !== ""
                width: parent.width
                text: card.title
                textStyle: ({ size: 15, weight: Font.DemiBold, lineHeight: 4 / 3, spacing: 0 })
                color: "white"
            }
            KitText {
                objectName: "noticeMessage"
                width: parent.width
                text: card.message
                textStyle: ({ size: 15, weight: Font.Normal, lineHeight: 4 / 3, spacing: 0 })
                color: "white"
                wrapMode: Text.Wrap
                maximumLineCount: 6
            }
        }
        CloseIconButton {
            visible: card.closeButton
            rowHeight: card.lineHeight
            topOffset: 0
            onPressed: timing.dismiss()
        }
    }
}
