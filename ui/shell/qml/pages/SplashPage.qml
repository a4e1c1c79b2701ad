import QtQuick
import "../kit"
import ".."

PageBase {
    // The start screen's logo (140 × 48.15) breathes 1.0 → 1.05 → 1.0, one second each way,
    // until the screen goes away.
    BreathingScale {
        objectName: "splashLogo"
        anchors.centerIn: parent
        Image {
            objectName: "splashLogoImage"
            width: 140; height: 48.15
            source: "qrc:/assets/images/logo.png"
            sourceSize: Qt.size(420, 144)
            fillMode: Image.PreserveAspectFit
        }
    }
    // The splash start (login token, package information, at least 800 ms) then moves on.
    Component.onCompleted: shell.runSplashStartup()
}
