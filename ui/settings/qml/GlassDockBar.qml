import QtQuick
import Tavo.Desktop 1.0
import Tavo.Kit 1.0
import "../kit"
import ".."

// The tab bar of the narrow window: home, invites and settings, with a selection pill that
// follows the finger on a spring and settles on the released item. `selected(index)` asks
// for the tab; when the owner does not switch, the pill returns to the selected item.
Item {
    id: bar
    property var items: [["\u2302", "home"], ["\uD83C\uDF81", "invites"], ["\u2699", "settings"]]
    property int selectedIndex: 0
    property bool rightToLeft: false
    signal selected(int index)
    height: 62
    readonly property int count: items.length
    readonly property real slot: count > 0 ? Math.max(0, width - 8) / count : 0
    // An item too narrow for its label (the 54-wide dock over a vertical button bar) shows its
    // icon alone, as large as the item allows.
    readonly property bool iconsOnly: slot < 40
    readonly property int iconSize: iconsOnly ? Math.max(8, Math.floor(slot - 2)) : 20
    property bool pressedDown: false
    property real dragStartX: 0
    property real dragTarget: 0
    // How far the pressing finger moved since it went down: the bar follows it a little (a
    // rubber band of at most 6 pixels).
    property real dragOffset: 0
    readonly property real pull: 6 * dragOffset / (Math.abs(dragOffset) + 80) * press
    property real press: pressedDown ? 1 : 0
    Behavior on press { NumberAnimation { duration: bar.pressedDown ? 220 : 140 } }
    // The lens over the pill while pressed: the painted glass lens is always there, so the
    // plain pill and the items' emphasis give way to it with the press.
    readonly property real lensMix: press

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
            if (bar.visible && !bar.pressedDown && bar.selectedIndex !== i) thumb.animateTo(bar.selectedIndex, false)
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
            // The thin border belongs to the look without a lens program.
            border.color: Qt.rgba(1, 1, 1, 0.12 + 0.1 * bar.press)
            border.width: lensGlass.hasProgram ? 0 : 1
        }
        Rectangle {
            objectName: "dockPill"
            width: Math.max(0, bar.slot - 2)
            height: 54
            y: 4
            x: bar.pillCentre(thumb.position) - width / 2
            radius: height / 2
            color: Qt.rgba(1, 1, 1, 0.16 * (1 - bar.lensMix))
        }
        // Three fixed items (found by name in tests, unlike a repeater's delegates).
        DockItemView { index: 0; objectName: "dockItem-home" }
        DockItemView { index: 1; objectName: "dockItem-invites" }
        DockItemView { index: 2; objectName: "dockItem-settings" }

        // The lens: an oval magnifier on the pill that shows the items again, the one under it
        // in the accent colour; it grows with the press and deforms with the pill's stretch.
        Item {
            id: lens
            objectName: "dockLens"
            readonly property real pillWidth: Math.max(0, bar.slot - 2)
            height: 54 * (1 + 0.3 * bar.press) * (1 - thumb.stretch)
            width: Math.max(pillWidth * (1 + 0.1 * bar.press) * (1 + thumb.stretch), height)
            x: bar.pillCentre(thumb.position) - width / 2
            y: 4 + 27 - height / 2
            visible: bar.press > 0.01
            opacity: Math.min(1, bar.press * 2)
            clip: true
            readonly property int under: Math.max(0, Math.min(bar.count - 1, Math.round(thumb.position)))
            GlassLens { id: lensGlass; anchors.fill: parent; p: bar.press }
            Repeater {
                model: bar.count
                delegate: Column {
                    required property int index
                    readonly property var entry: bar.items[index]
                    readonly property color tone: index === lens.under ? Theme.accent : "white"
                    x: bar.pillCentre(index) - lens.x - width / 2
                    y: 4 + 27 - lens.y - height / 2
                    scale: 1.08
                    spacing: 2
                    PlainText { anchors.horizontalCenter: parent.horizontalCenter; text: entry ? entry[0] : ""; font: Kit.glyphFont(text, bar.iconSize); color: tone }
                    PlainText { anchors.horizontalCenter: parent.horizontalCenter; text: entry && shell.revision >= 0 ? shell.tr(entry[1]) : ""
                                visible: !bar.iconsOnly; font.pixelSize: 11; color: tone }
                }
            }
        }
    }
    component DockItemView: Item {
        property int index: 0
        readonly property var entry: bar.items[index]
        readonly property bool checked: index === bar.selectedIndex
        // The selected item's emphasis gives way to the lens while pressed.
        readonly property real emphasis: checked ? 1 - bar.lensMix : 0
        visible: index < bar.count
        x: bar.pillCentre(index) - width / 2
        y: 4
        width: bar.slot
        height: 54
        Column {
            anchors.centerIn: parent
            spacing: 2
            PlainText { objectName: "dockIcon"; anchors.horizontalCenter: parent.horizontalCenter; text: entry ? entry[0] : ""
                        font: Kit.glyphFont(text, bar.iconSize)
                        color: Qt.tint(Theme.secondaryText, Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, emphasis)) }
            PlainText { objectName: "dockLabel"; anchors.horizontalCenter: parent.horizontalCenter; visible: !bar.iconsOnly
                        text: entry && shell.revision >= 0 ? shell.tr(entry[1]) : ""; font.pixelSize: 11
                        color: Qt.tint(Theme.secondaryText, Qt.rgba(1, 1, 1, emphasis)) }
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
