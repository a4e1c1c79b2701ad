import QtQuick

// The page body: full width up to `maxWidth`, centred at the top, padded.
Item {
    id: root
    property real maxWidth: 720
    property real padding: 16
    default property alias content: inner.data
    Item {
        id: inner
        width: Math.min(root.width, root.maxWidth) - 2 * root.padding
        height: root.height - 2 * root.padding
        x: (root.width - Math.min(root.width, root.maxWidth)) / 2 + root.padding
        y: root.padding
    }
}
