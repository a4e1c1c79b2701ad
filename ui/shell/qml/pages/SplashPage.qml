import QtQuick
import "../kit"
import ".."

PageBase {
    // The start screen's logo (140 × 48.15) breathes 1.0 → 1.05 → 1.0, one second each way,
    // until the screen goes away.
    BreathingScale {
        objectName: "splashLogo"
        anchors.centerIn: parent
        Item {
            width: 140; height: 48.15
            Row {
                anchors.centerIn: parent
                spacing: 10
                Image {
                    width: 40; height: 40
                    anchors.verticalCenter: parent.verticalCenter
                    sourceSize: Qt.size(80, 80)
                    source: "qrc:/assets/images/global/tavo-g-original.svg"
                }
                PlainText {
                    objectName: "pageTitle"
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Tavo"
                    font.pixelSize: 36
                    font.bold: true
                    wrapMode: Text.NoWrap
                }
            }
        }
    }
    // The splash start (login token, package information, at least 800 ms) then moves on.
    Component.onCompleted: shell.runSplashStartup()
}
