import QtQuick
import Tavo.Kit 1.0

// The QR code of a text in a white 120 × 120 square with corners of 10 and 8 inside.
Rectangle {
    id: root
    property string text: ""
    readonly property bool valid: code.valid
    readonly property bool checked: code.valid  // the object tree reads whether a code shows
    width: 120; height: 120
    radius: 10
    color: "white"
    QrCode {
        id: code
        objectName: "qrCode"
        anchors.fill: parent
        anchors.margins: 8
        text: root.text
    }
}
