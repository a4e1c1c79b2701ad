import QtQuick

// The opaque black surface under every TV page.
Rectangle {
    default property alias content: holder.data
    color: "black"
    Item { id: holder; anchors.fill: parent }
}
