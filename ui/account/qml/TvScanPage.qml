import QtQuick
import QtMultimedia
import ".."
import "../kit"

// The scanner that signs a TV in ("/tv_scan"): the camera view filling the body with a 240 × 240
// viewfinder and the hint near the bottom; a pinch zooms the camera. A TV's code is looked up and
// confirmed in a dialog; the camera's refusal shows the permission view, any other camera error
// "try_again". The scanning and the service calls are the "tvScan" object's.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "TvScanPage"
    color: "black"
    readonly property var scan: account.tvScan
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    function leave() { shell.popOrGoHome() }
    Component.onCompleted: scan.open(view.videoSink)
    Component.onDestruction: scan.close()
    Connections {
        target: page.scan
        function onCloseRequested() { page.leave() }
    }

    PageTopBar {
        id: bar
        objectName: "tvScanTopBar"
        width: parent.width
        title: page.t("tv_scan_title")
        z: 2
        onBack: page.leave()
    }
    Item {
        id: body
        objectName: "tvScanBody"
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        clip: true
        VideoOutput {
            id: view
            objectName: "tvScanCamera"
            anchors.fill: parent
            fillMode: VideoOutput.PreserveAspectCrop
            visible: page.scan.error === ""
        }
        // The software scene graph draws no video: the last decoded frame stands in for it.
        Image {
            objectName: "tvScanStill"
            anchors.fill: parent
            visible: GraphicsInfo.api === GraphicsInfo.Software && page.scan.error === "" && page.scan.framesDecoded > 0
            fillMode: Image.PreserveAspectCrop
            cache: false
            source: visible ? "image://tvscanframe/" + page.scan.framesDecoded : ""
        }
        Rectangle {
            objectName: "tvScanViewfinder"
            visible: page.scan.error === ""
            anchors.centerIn: parent
            width: 240; height: 240
            radius: 24
            color: "transparent"
            border.width: 2
            border.color: Qt.rgba(1, 1, 1, 0.9)
        }
        KitText {
            objectName: "tvScanHint"
            visible: page.scan.error === ""
            anchors.left: parent.left; anchors.right: parent.right
            anchors.leftMargin: 20; anchors.rightMargin: 20
            anchors.bottom: parent.bottom; anchors.bottomMargin: 32
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            maximumLineCount: 3
            text: page.t("tv_scan_hint")
            color: "white"
        }
        PinchArea {
            anchors.fill: parent
            enabled: page.scan.error === ""
            onPinchStarted: page.scan.pinchStarted()
            onPinchUpdated: function(pinch) { page.scan.pinchUpdated(pinch.scale, pinch.pointCount) }
        }
        // The camera's refusal: what to do about it; any other error: "try_again".
        Column {
            objectName: "tvScanPermission"
            visible: page.scan.error === "denied"
            anchors.centerIn: parent
            width: Math.min(320, parent.width - 48)
            spacing: 16
            Item {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 56; height: 56
                PlainText { anchors.centerIn: parent; text: "\u{1F4F7}"; font.pixelSize: 40; color: Theme.secondaryText }
                Rectangle {
                    anchors.centerIn: parent
                    width: 60; height: 3; radius: 1.5
                    rotation: -45
                    color: Theme.secondaryText
                }
            }
            KitText {
                objectName: "tvScanPermissionText"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                maximumLineCount: 4
                text: page.t("tv_scan_camera_permission")
                color: "white"
            }
            PressableTextButton {
                objectName: "tvScanGoSettings"
                anchors.horizontalCenter: parent.horizontalCenter
                label: page.t("tv_scan_go_settings")
                onTapped: page.scan.openCameraSettings()
            }
        }
        KitText {
            objectName: "tvScanError"
            visible: page.scan.error === "other"
            anchors.centerIn: parent
            text: page.t("try_again")
            color: "white"
        }
        KitText {
            // The frames decoded so far (for the checks; never drawn).
            objectName: "tvScanFrames"
            opacity: 0
            text: String(page.scan.framesDecoded)
        }
    }
}
