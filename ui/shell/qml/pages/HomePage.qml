import QtQuick
import ".."

PageBase {
    Column {
        anchors.centerIn: parent
        spacing: 24
        PlainText { objectName: "pageTitle"; anchors.horizontalCenter: parent.horizontalCenter; text: shell.revision >= 0 ? shell.tr("home_title") : ""; font.pixelSize: 28; font.bold: true }
        Rectangle {
            objectName: "connectButton"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 160; height: 160; radius: 80
            color: Theme.primary
            PlainText { anchors.centerIn: parent; text: shell.revision >= 0 ? shell.tr("connect") : ""; font.pixelSize: 20; font.bold: true }
        }
        PlainText { objectName: "statusText"; anchors.horizontalCenter: parent.horizontalCenter; text: shell.revision >= 0 ? shell.tr("disconnected") : ""; color: Theme.muted }
    }
}
