import QtQuick
import ".."

// A bold centred label, 48 high, that shrinks to 0.96 while pressed (150 ms).
Item {
    id: root
    property string label: ""
    signal tapped()
    implicitHeight: Math.max(48, text.implicitHeight + 16)
    implicitWidth: text.implicitWidth + 32
    Rectangle {
        anchors.fill: parent
        radius: 12
        color: Theme.raised
        border.width: 1
        border.color: Qt.rgba(1, 1, 1, 0.1)
        scale: area.pressed ? 0.96 : 1
        Behavior on scale { NumberAnimation { duration: 150; easing.type: Easing.Bezier; easing.bezierCurve: [0.25, 0.46, 0.45, 0.94, 1, 1] } }
        PlainText { id: text; anchors.centerIn: parent; text: root.label; font.pixelSize: 16; font.bold: true; wrapMode: Text.NoWrap }
    }
    MouseArea { id: area; anchors.fill: parent; onClicked: root.tapped() }
}
