import QtQuick

Rectangle {
    width: 24; height: 24; radius: 12
    color: "white"
    Text { anchors.centerIn: parent; text: "\u2713"; color: "black"; font.pixelSize: 15; font.bold: true; textFormat: Text.PlainText }
}
