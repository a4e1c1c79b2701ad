import QtQuick
import QtQuick.Controls
import ".."

// A 36 circle of the translucent fill with an icon glyph; tap target at least 44 × 44.
Item {
    id: root
    property string icon: ""
    property string tooltip: ""
    property color iconColor: "white"
    signal pressed()
    implicitWidth: 44
    implicitHeight: 44
    Accessible.role: Accessible.Button
    Accessible.name: tooltip
    Rectangle {
        width: 36; height: 36; radius: 18
        anchors.centerIn: parent
        color: Theme.fill
        PlainText { anchors.centerIn: parent; text: root.icon; color: root.iconColor; font.pixelSize: 18 }
    }
    MouseArea { id: area; anchors.fill: parent; hoverEnabled: true; onClicked: root.pressed() }
    KitToolTip { visible: area.containsMouse && root.tooltip !== ""; text: root.tooltip }
}
