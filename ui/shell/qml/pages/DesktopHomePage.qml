import QtQuick
import ".."

// The desktop home: the tunnel's state, the connected time and the connect button.
PageBase {
    readonly property string status: vpn ? vpn.status : "disconnected"
    Column {
        anchors.centerIn: parent
        spacing: 24
        PlainText { objectName: "pageTitle"; anchors.horizontalCenter: parent.horizontalCenter; text: shell.revision >= 0 ? shell.tr("home_title") : ""; font.pixelSize: 28; font.bold: true }
        PlainText {
            objectName: "connectedTime"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: status === "connected"
            text: vpn ? vpn.elapsed : "00:00:00"
            color: "#FF16BD8C"; font.pixelSize: 22; font.bold: true
        }
        Rectangle {
            id: connectButton
            objectName: "connectButton"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 220; height: 56; radius: 28
            color: status === "connected" ? "#FF3A3F4E" : "#FF16BD8C"
            property real pulseOpacity: 1.0
            opacity: status === "connecting" ? pulseOpacity : 1.0
            SequentialAnimation on pulseOpacity {
                running: status === "connecting"; loops: Animation.Infinite
                NumberAnimation { to: 0.55; duration: 600 }
                NumberAnimation { to: 1.0; duration: 600 }
            }
            PlainText {
                objectName: "connectLabel"
                anchors.centerIn: parent
                font.pixelSize: 18; font.bold: true
                color: status === "connected" ? "#FFFFFFFF" : "#FF000000"
                text: shell.revision < 0 ? "" : status === "connected" ? shell.tr("disconnect")
                      : status === "connecting" ? shell.tr("vpn_connecting") : shell.tr("connect")
            }
            MouseArea {
                anchors.fill: parent
                enabled: vpn && !vpn.busy
                onClicked: vpn.toggleConnection()
            }
        }
        PlainText {
            objectName: "statusText"
            anchors.horizontalCenter: parent.horizontalCenter
            color: Theme.muted
            text: shell.revision < 0 ? "" : status === "connected" ? shell.tr("connected")
                  : status === "connecting" ? shell.tr("vpn_connecting") : shell.tr("disconnected")
        }
    }
}
