import QtQuick
import Tavo.Desktop 1.0
import "../kit"
import ".."

// The tab bar of the narrow window: home, invites and settings, with a selection pill that
// follows the finger on a spring and settles on the released item. `selected(index)` asks
// for the tab; when the owner does not switch, the pill returns to the selected item.
Item {
    id: bar
    property var items: [["\u2302", "home"], ["\u2665", "invites"], ["\u2699", "settings"]]
    property int selectedIndex: 0
    property bool rightToLeft: false
    signal selected(int index)
    height: 62
    readonly property int count: items.length
    readonly property real slot: count > 0 ? Math.max(0, width - 8) / count : 0
    property bool pressedDown: false
    property real dragStartX: 0
    property real dragTarget: 0
    // How far the pressing finger moved since it went down: the bar follows it a little (a
    // rubber band of at most 6 pixels).
    property real dragOffset: 0
    readonly property real pull: 6 * dragOffset / (Math.abs(dragOffset) + 80) * press
    property real press: pressedDown ? 1 : 0
    Behavior on press { NumberAnimation { duration: bar.pressedDown ? 220 : 140 } }

    DockThumb { id: thumb; maxPosition: Math.max(0, bar.count - 1) }
    Component.onCompleted: thumb.jumpTo(selectedIndex)
    onCountChanged: { pressedDown = false; thumb.jumpTo(selectedIndex) }
    onSelectedIndexChanged: if (!pressedDown) thumb.animateTo(selectedIndex, false)

    function pillCentre(pos) {
        const c = (pos + 0.5) * slot + 4
        return rightToLeft ? width - c : c
    }
    function select(i) {
        bar.selected(i)
        Qt.callLater(function() {
            if (!bar.pressedDown && bar.selectedIndex !== i) thumb.animateTo(bar.selectedIndex, false)
        })
    }

    Item {
        objectName: "dockBody"
        anchors.fill: parent
        scale: 1 + 0.04 * bar.press
        transform: Translate { x: bar.pull }
        Rectangle {
            objectName: "dockBackground"
            anchors.fill: parent
            radius: 32
            color: Qt.rgba(0.16, 0.16, 0.17, 0.7 + 0.1 * bar.press)
            border.color: Qt.rgba(1, 1, 1, 0.12 + 0.1 * bar.press)
            border.width: 1
        }
        Rectangle {
            objectName: "dockPill"
            width: Math.max(0, bar.slot - 2)
            height: 54
            y: 4
            x: bar.pillCentre(thumb.position) - width / 2
            radius: height / 2
            color: Qt.rgba(1, 1, 1, 0.16)
        }
        // Three fixed items (found by name in tests, unlike a repeater's delegates).
        DockItemView { index: 0; objectName: "dockItem-home" }
        DockItemView { index: 1; objectName: "dockItem-invites" }
        DockItemView { index: 2; objectName: "dockItem-settings" }
    }
    component DockItemView: Item {
        property int index: 0
        readonly property var entry: bar.items[index]
        readonly property bool checked: index === bar.selectedIndex
        visible: index < bar.count
        x: bar.pillCentre(index) - width / 2
        y: 4
        width: bar.slot
        height: 54
        Column {
            anchors.centerIn: parent
            spacing: 2
            PlainText { anchors.horizontalCenter: parent.horizontalCenter; text: entry ? entry[0] : ""; font.pixelSize: 20
                        color: checked ? Theme.accent : Theme.secondaryText }
            PlainText { objectName: "dockLabel"; anchors.horizontalCenter: parent.horizontalCenter
                        text: entry && shell.revision >= 0 ? shell.tr(entry[1]) : ""; font.pixelSize: 11
                        color: checked ? "white" : Theme.secondaryText }
        }
    }
    MouseArea {
        anchors.fill: parent
        onPressed: function(m) {
            bar.pressedDown = true
            bar.dragStartX = m.x
            bar.dragOffset = 0
            bar.dragTarget = thumb.indexAt(m.x, bar.width, bar.count, bar.rightToLeft)
            thumb.animateTo(bar.dragTarget, true)
        }
        onPositionChanged: function(m) {
            if (!bar.pressedDown) return
            bar.dragOffset = m.x - bar.dragStartX
            bar.dragTarget = thumb.indexAt(m.x, bar.width, bar.count, bar.rightToLeft)
            thumb.animateTo(bar.dragTarget, true)
        }
        onReleased: {
            if (!bar.pressedDown) return
            bar.pressedDown = false
            const i = Math.round(bar.dragTarget)
            thumb.animateTo(i, false)
            bar.select(i)
        }
        onCanceled: {
            bar.pressedDown = false
            thumb.animateTo(bar.selectedIndex, false)
        }
    }
}
