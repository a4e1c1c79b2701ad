import QtQuick

// On TV the content is laid out 960 wide and scaled to the available width (contained and
// centred); elsewhere it fills the space unchanged.
Item {
    id: root
    property bool tv: typeof shell !== "undefined" && shell ? shell.layout === "tv" : false
    default property alias content: box.data
    readonly property real designScale: tv && width > 0 ? width / 960 : 1
    Item {
        id: box
        objectName: "tvDesignBox"
        width: root.tv ? 960 : root.width
        height: root.tv ? root.height / root.designScale : root.height
        transformOrigin: Item.TopLeft
        scale: root.designScale
        x: root.tv ? (root.width - width * scale) / 2 : 0
    }
}
