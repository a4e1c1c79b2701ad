import QtQuick
import ".."

// A bold centred label, 48 high (growing with its text), on a press-scale button in its base
// style that shrinks to 0.96 while pressed (150 ms).
PressScaleButton {
    id: root
    property string label: ""
    pressedScale: 0.96
    implicitHeight: Math.max(48, text.implicitHeight + 16)
    implicitWidth: text.implicitWidth + 32
    PlainText { id: text; anchors.centerIn: parent; text: root.label; font.pixelSize: 16; font.bold: true; wrapMode: Text.NoWrap }
}
