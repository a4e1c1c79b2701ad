import QtQuick

// An application's icon: the icon pipeline's grey-normalised drawing of its https address
// ("image://appicon/..."), over the initials tile of its name, which shows while the icon
// loads and whenever it cannot be had. With the initial-letter icon style on, only the tile.
Item {
    id: root
    property string source: ""
    property string name: ""
    property real size: 32
    width: size
    height: size
    readonly property bool initials: typeof appLibrary !== "undefined" && appLibrary !== null && appLibrary.initialIcons
    readonly property bool decoded: !initials && img.status === Image.Ready
    LetterTile { anchors.fill: parent; name: root.name; size: root.size; visible: !root.decoded }
    Image {
        id: img
        anchors.fill: parent
        source: root.source !== "" && !root.initials ? "image://appicon/" + encodeURIComponent(root.source) : ""
        asynchronous: true
        cache: false
        sourceSize: Qt.size(root.size * 2, root.size * 2)
        visible: root.decoded
    }
}
