import QtQuick
import "../kit"
import ".."

// The shell's shared blocks once each, for the headless screenshots: the confirmation sheet
// (its primary press holds it busy until "Finish" answers), the settings tiles with each
// accessory, business-endpoint tiles, a layout recorder and TV application tiles.
Rectangle {
    id: gallery
    objectName: "settingsGallery"
    color: Theme.pageSurface
    property int pendingToken: 0
    property int confirms: 0

    Flickable {
        anchors.fill: parent
        contentHeight: content.height + 32
        clip: true
        Flow {
            id: content
            x: 16; y: 16
            width: gallery.width - 32
            spacing: 24
            Rectangle {
                id: sheetBox
                width: 360; height: sheet.implicitHeight
                radius: 20
                color: Theme.groupSurface
                ConfirmSheet {
                    id: sheet
                    anchors.fill: parent
                    header: "Delete account"
                    icon: "\u26A0"
                    title: "Your account and its data are deleted. This cannot be undone."
                    primaryLabel: "Delete"
                    destructive: true
                    onConfirm: function(token) { gallery.confirms += 1; gallery.pendingToken = token }
                    onCloseRequested: sheetBox.visible = false
                }
            }
            Column {
                spacing: 8
                PlainText { objectName: "galleryConfirms"; text: "confirms: " + gallery.confirms; color: Theme.secondaryText }
                PlainText {
                    objectName: "galleryFinish"
                    text: "Finish"
                    color: Theme.accent
                    MouseArea { anchors.fill: parent; onClicked: sheet.finish(gallery.pendingToken, "") }
                }
            }
            Column {
                width: 420
                spacing: 8
                SettingsTile { objectName: "galleryTileSelection"; title: "English"; accessory: "selection"; accessoryOn: true }
                SettingsTile { title: "Deutsch"; accessory: "selection" }
                SettingsTile { objectName: "galleryTileToggle"; title: "SOCKS5 proxy"; subtitle: "Share this connection on port 10800"; accessory: "toggle"; accessoryOn: true }
                SettingsTile { title: "Language"; accessory: "chevron"; accessoryText: "Follow system" }
                SettingsTile { title: "Version"; accessory: "text"; accessoryText: "1.4.0 (140)" }
            }
            Column {
                width: 420
                spacing: 4
                EndpointTile { objectName: "galleryEndpointCurrent"; width: parent.width; kind: "VLESS"; description: "edge.example.net (203.0.113.7:443)"; current: true }
                EndpointTile { width: parent.width; kind: "HTTPS"; description: "https://api.example.net" }
                EndpointTile { width: parent.width; kind: "NO_DNS"; description: "api.example.net (198.51.100.4:443)" }
            }
            // A layout recorder: it keeps the size of its first layout while its box grows.
            Rectangle {
                id: recorderBox
                objectName: "galleryRecorderBox"
                width: 200; height: 60
                radius: 12
                color: Theme.groupSurface
                LayoutRecorder {
                    anchors.fill: parent
                    extra: "first"
                    content: Component {
                        PlainText {
                            objectName: "galleryRecorded"
                            property real recordedWidth
                            property real recordedHeight
                            property var recordedExtra
                            anchors.centerIn: parent
                            text: recordedExtra + " " + recordedWidth + "x" + recordedHeight + ", now " + parent.width.toFixed(0)
                            width: parent.width - 16
                            color: Theme.secondaryText
                        }
                    }
                }
                MouseArea { objectName: "galleryRecorderGrow"; anchors.fill: parent; onClicked: recorderBox.width = 300 }
            }
            Row {
                spacing: 16
                TvAppTile { objectName: "galleryAppProxied"; appName: "Mail"; routeCode: "jp"; routeLabel: "Japan"; connected: true }
                TvAppTile { appName: "Video streaming for the whole family"; routeCode: "direct"; routeLabel: "Direct"; connected: true }
                TvAppTile { appName: "Maps"; routeLabel: "Auto"; connected: false }
            }
        }
    }
}
