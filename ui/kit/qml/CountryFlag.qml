import QtQuick
import Tavo.Kit 1.0
import ".."

// The flag of a region code from the application's own images, clipped to rounded corners;
// when there is no image (or it fails), the caller's fallback or the code as text. A failure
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
        sourceComponent: root.fallback !== null ? root.fallback : codeText
    }
    Component {
        id: codeText
        Item {
            PlainText {
                anchors.centerIn: parent
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 6
                text: root.code
                color: Qt.rgba(0.85, 0.9, 1.0, 0.3)
                font.weight: Font.Bold
                font.pixelSize: Math.max(8, root.height * 0.4)
                lineHeightMode: Text.ProportionalHeight
                lineHeight: 1.2
                wrapMode: Text.NoWrap
            }
        }
    }
}
