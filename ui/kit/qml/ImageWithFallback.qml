import QtQuick

// An image that, once its source fails to load, shows the fallback component or, without
// one, the fallback text. A new source is tried afresh.
Item {
    id: root
    property url source
    property Component fallback: null
    property string fallbackText: ""
    property int fontPixelSize: 14
    property bool failed: false
    property int generation: 0
    property bool recordPending: false

    onSourceChanged: {
        failed = false
        recordPending = false
        generation++
    }

    Image {
        id: img
        anchors.fill: parent
        source: root.failed ? "" : root.source
        visible: !root.failed
        fillMode: Image.PreserveAspectFit
        asynchronous: true
        onStatusChanged: {
            if (status !== Image.Error || root.failed || root.recordPending) return
            root.recordPending = true
            const g = root.generation
            Qt.callLater(function () {
                if (g !== root.generation) return
                root.recordPending = false
                root.failed = true
            })
        }
    }
    Loader {
        anchors.fill: parent
        active: root.failed && root.fallback !== null
        sourceComponent: root.fallback
    }
    Text {
        anchors.centerIn: parent
        visible: root.failed && root.fallback === null
        text: root.fallbackText
        textFormat: Text.PlainText
        font.weight: 700
        font.pixelSize: root.fontPixelSize
        lineHeight: 1.2
        color: "#4DEBEBF5"
    }
}
