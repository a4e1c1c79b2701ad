import QtQuick

// Every text of the service is shown as it is, never interpreted as markup. It starts at the
// reading edge (mirrored with the layout), whatever script the text itself is in.
Text {
    textFormat: Text.PlainText
    horizontalAlignment: Text.AlignLeft
    color: Theme.text
    font.pixelSize: 14
    wrapMode: Text.Wrap
}
