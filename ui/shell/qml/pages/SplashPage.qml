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
    // The splash start (login token, package information, at least 800 ms) then moves on.
    Component.onCompleted: shell.runSplashStartup()
}
