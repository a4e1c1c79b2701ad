import QtQuick
import ".."

// The focus-scaling pressable of keyboard and remote navigation. OK (select, enter, keypad
// enter, space) acts on key up; with a hold action, holding it 500 ms or a key repeat runs hold
// instead, and the key up after a hold runs nothing. Losing the focus forgets a pressed OK. A
// game pad's A button is OK only as the key a button mapper sends for it: Qt 6 has no game-pad
// input or key codes on Linux. The content scales to `focusScale` while focused (160 ms).
FocusScope {
    id: root
    property real focusScale: KitStyles.tvFocusScale
    property int scaleOrigin: Item.Center
    property bool holdable: false
    property bool scrollIntoView: false
    property bool autofocus: false
    default property alias content: body.data
    readonly property bool focused: activeFocus
    signal activated()
    signal held()

    property int downKey: 0  // the activation key that is down, 0 at rest
    activeFocusOnTab: true
    implicitWidth: body.childrenRect.width
    implicitHeight: body.childrenRect.height
    Accessible.role: Accessible.Button

    function isActivation(key) {
        return key === Qt.Key_Select || key === Qt.Key_Return || key === Qt.Key_Enter || key === Qt.Key_Space
    }
    function hold() {
        if (root.downKey === 0) return
        root.downKey = 0
        holdTimer.stop()
        root.held()
    }
    Timer { id: holdTimer; interval: 500; onTriggered: root.hold() }

    Keys.onPressed: function(e) {
        if (!isActivation(e.key)) return
        e.accepted = true
        if (!root.holdable) return
        if (e.isAutoRepeat) {
            if (e.key === root.downKey) root.hold()
            return
        }
        root.downKey = e.key
        holdTimer.restart()
    }
    Keys.onReleased: function(e) {
        if (!isActivation(e.key) || e.isAutoRepeat) return
        e.accepted = true
        if (!root.holdable) { root.activated(); return }
        if (e.key !== root.downKey) return
        root.downKey = 0
        holdTimer.stop()
        root.activated()
    }
    onActiveFocusChanged: {
        if (!activeFocus) {
            root.downKey = 0
            holdTimer.stop()
        } else if (root.scrollIntoView) {
            Qt.callLater(root.centreInFlickable)
        }
    }
    // The nearest scrollable scrolls the control to the middle of its viewport over 150 ms.
    function centreInFlickable() {
        for (let p = root.parent; p; p = p.parent) {
            if (p.contentY !== undefined && p.contentHeight !== undefined) {
                const pos = root.mapToItem(p.contentItem, 0, 0)
                const target = pos.y + root.height / 2 - p.height / 2
                const to = Math.max(0, Math.min(target, p.contentHeight - p.height))
                scrollRun.stop()
                if (Math.abs(to - p.contentY) < 0.5) return
                scrollRun.target = p
                scrollRun.to = to
                scrollRun.start()
                return
            }
        }
    }
    NumberAnimation {
        id: scrollRun
        property: "contentY"
        duration: 150
        easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1]
    }
    Component.onCompleted: if (autofocus) forceActiveFocus()

    Item {
        id: body
        anchors.fill: parent
        transformOrigin: root.scaleOrigin
        scale: root.activeFocus ? root.focusScale : 1
        Behavior on scale { NumberAnimation { duration: 160; easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] } }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: { root.forceActiveFocus(); root.activated() }
        onPressAndHold: if (root.holdable) root.held()
    }
}
