import QtQuick
import Tavo.Kit 1.0
import ".."

// The flag of a region code (the application's own picture, else the system's flag of the
// country), clipped to rounded corners; when there is no image (or it fails), the caller's
// fallback or a drawn neutral flag. A failure
// is recorded once per code; a new code is tried again.
Item {
    id: root
    property string code: ""
    property real radius: 4
    property Component fallback: null
    property bool failed: false
    property string failedCode: ""
    readonly property string source: Kit.flagSource(code)
    readonly property bool showFallback: source === "" || (failed && failedCode === code)
    onCodeChanged: if (failed && failedCode !== code) { failed = false; failedCode = "" }
    implicitWidth: 48
    implicitHeight: 36

    Rectangle {
        id: clipBox
        anchors.fill: parent
        radius: root.radius
        color: "transparent"
        clip: true
        visible: !root.showFallback
        layer.enabled: true
        Image {
            id: image
            objectName: "flagImage"
            anchors.fill: parent
            source: root.showFallback ? "" : root.source
            sourceSize: Qt.size(root.width * 2, root.height * 2)
            fillMode: Image.PreserveAspectCrop
            onStatusChanged: if (status === Image.Error) {
                const c = root.code
                Qt.callLater(function() {
                    if (root.code === c && !root.failed) { root.failedCode = c; root.failed = true }
                })
            }
        }
    }
    Loader {
        objectName: "flagFallback"
        anchors.fill: parent
        active: root.showFallback
        sourceComponent: root.fallback !== null ? root.fallback : neutralMark
    }
    // Without a picture: a neutral flag drawn in grey on a grey field, never an empty box.
    Component {
        id: neutralMark
        Rectangle {
            objectName: "flagNeutralMark"
            radius: root.radius
            color: "#FF3A3A3C"
            Canvas {
                anchors.centerIn: parent
                width: Math.min(parent.width, parent.height * 4 / 3) * 0.6
                height: width * 0.75
                onWidthChanged: requestPaint()
                onPaint: {
                    const ctx = getContext("2d")
                    ctx.reset()
                    const w = width, h = height, pole = Math.max(1, w * 0.08)
                    ctx.fillStyle = "#FF8E8E93"
                    ctx.fillRect(w * 0.12, 0, pole, h)
                    ctx.beginPath()
                    ctx.moveTo(w * 0.12 + pole, h * 0.05)
                    ctx.bezierCurveTo(w * 0.45, h * -0.08, w * 0.6, h * 0.22, w * 0.9, h * 0.08)
                    ctx.lineTo(w * 0.9, h * 0.6)
                    ctx.bezierCurveTo(w * 0.6, h * 0.74, w * 0.45, h * 0.44, w * 0.12 + pole, h * 0.57)
                    ctx.closePath()
                    ctx.fill()
                }
            }
        }
    }
}
