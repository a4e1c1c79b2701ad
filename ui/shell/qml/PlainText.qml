import QtQuick

// Every text of the service is shown as it is, never interpreted as markup.
Text {
    textFormat: Text.PlainText
    color: Theme.text
    font.pixelSize: 14
    wrapMode: Text.Wrap
}
