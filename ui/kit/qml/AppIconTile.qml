import QtQuick

// An application's icon on a dark grey square; only https addresses are loaded.
Rectangle {
    id: root
    property string source: ""
    property real size: 32
    width: size
    height: size
    radius: size * 0.22
    color: Qt.rgba(0.17, 0.17, 0.17, 1)
    clip: true
    Image {
        anchors.fill: parent
        source: root.source.startsWith("https:") ? root.source : ""
        fillMode: Image.PreserveAspectFit
        asynchronous: true
        sourceSize: Qt.size(root.size * 2, root.size * 2)
    }
}
