import QtQuick
import ".."

PageBase {
    PlainText {
        objectName: "pageTitle"
        anchors.centerIn: parent
        text: "Tavo"
        font.pixelSize: 40
        font.bold: true
    }
    // The splash start continues to the home page after at least 800 ms.
    Timer {
        interval: 800; running: true
        onTriggered: shell.go("/home")
    }
}
