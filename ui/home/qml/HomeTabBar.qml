import QtQuick
import "../kit"
import "../settings"
import ".."

// The main navigation between the home, the invitations and the settings (house, gift, gear, in
// that order); choosing an item runs that item's action. The glass dock bar floats at the bottom;
// with `plainBar` (the dock over a vertical button bar) it is a plain vertical column of the
// items instead, 54 wide and 52 per item (plus 8), rounded by 27 over the blurred content behind.
Item {
    id: tabs
    property bool plainBar: false
    property int selectedIndex: 0
    property bool rightToLeft: false
    // What the plain bar blurs behind it; it must not hold the bar.
    property Item backdrop: null
    signal home()
    signal invites()
    signal settings()
    readonly property var items: glass.items
    implicitWidth: plainBar ? 54 : 360
    implicitHeight: plainBar ? items.length * 52 + 8 : glass.height

    function choose(i) {
        if (i === 0) tabs.home()
        else if (i === 1) tabs.invites()
        else tabs.settings()
    }

    GlassDockBar {
        id: glass
        visible: !tabs.plainBar
        width: parent.width
        selectedIndex: tabs.selectedIndex
        rightToLeft: tabs.rightToLeft
        onSelected: function(i) { tabs.choose(i) }
    }

    Item {
        id: plain
        objectName: "plainTabBar"
        visible: tabs.plainBar
        anchors.fill: parent
        GlassPanel {
            anchors.fill: parent
            backdrop: plain.visible ? tabs.backdrop : null
            radius: 27
            blurRadius: 1
            tint: Qt.rgba(0.16, 0.16, 0.17, 0.7)
            plainColor: Qt.rgba(0.16, 0.16, 0.17, 0.7)
        }
        Rectangle {
            anchors.fill: parent
            radius: 27
            color: "transparent"
            border.color: Qt.rgba(1, 1, 1, 0.12)
            border.width: 1
        }
        Column {
            y: 4
            width: parent.width
            Repeater {
                model: tabs.items.length
                delegate: Item {
                    required property int index
                    readonly property var entry: tabs.items[index]
                    readonly property bool checked: index === tabs.selectedIndex
                    objectName: "plainTabItem-" + entry[1]
                    width: plain.width
                    height: 52
                    Rectangle {
                        anchors.centerIn: parent
                        width: 46; height: 46
                        radius: 23
                        color: Qt.rgba(1, 1, 1, parent.checked ? 0.16 : 0)
                    }
                    NavIcon {
                        objectName: "plainTabIcon"
                        anchors.centerIn: parent
                        icon: entry[0]
                        size: 22
                        color: parent.checked ? Theme.accent : Theme.secondaryText
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: tabs.choose(index)
                    }
                }
            }
        }
    }
}
