import QtQuick
import ".."

// One row of (label, value) pairs: label bold, value regular in a darker grey.
Row {
    id: root
    property var pairs: []  // [[label, value], ...]
    spacing: 16
    Repeater {
        model: root.pairs
        Row {
            spacing: 4
            PlainText { text: modelData[0]; font.family: "Barlow"; font.pixelSize: 13; font.weight: Font.Bold; color: Theme.lightGrey; wrapMode: Text.NoWrap }
            PlainText { text: modelData[1]; font.family: "Barlow"; font.pixelSize: 13; color: "#FF8E8E93"; wrapMode: Text.NoWrap }
        }
    }
}
