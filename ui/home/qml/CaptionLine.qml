import QtQuick
import ".."

// A caption over a group: the text in white-blue at 30 %, 13, weight 400, line height 18/13,
// letter spacing -0.08, with 24 of space left, above and right.
Item {
    id: line
    property string text: ""
    implicitWidth: parent ? parent.width : label.implicitWidth + 48
    implicitHeight: 24 + label.implicitHeight
    PlainText {
        id: label
        objectName: line.objectName.length > 0 ? line.objectName + "Text" : ""
        x: 24; y: 24
        width: Math.max(0, line.width - 48)
        text: line.text
        color: Qt.rgba(0.92, 0.95, 1, 0.3)
        font.pixelSize: 13; font.weight: Font.Normal
        font.letterSpacing: -0.08
        lineHeightMode: Text.FixedHeight
        lineHeight: 18
    }
}
