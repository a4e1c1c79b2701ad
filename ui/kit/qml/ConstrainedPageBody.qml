import QtQuick

// The body of a page: clear of the left, right and bottom safe areas (not the top), as high as
// it is made (at least its content), the full width up to `maxWidth`, at the top centre, with
// its content padded by `padding` at the sides (`topPadding`, `bottomPadding` above and below).
// The content lays itself out in `contentWidth` (its parent's width).
Item {
    id: root
    property real maxWidth: 672
    property real padding: 16
    property real topPadding: padding
    property real bottomPadding: padding
    // The window's safe-area insets (a desktop window has none).
    property real leftInset: 0
    property real rightInset: 0
    property real bottomInset: 0
    default property alias content: inner.data
    readonly property real contentWidth: inner.width
    implicitHeight: topPadding + inner.childrenRect.height + bottomPadding + bottomInset
    Item {
        id: inner
        objectName: root.objectName.length > 0 ? root.objectName + "Content" : ""
        readonly property real available: Math.max(0, root.width - root.leftInset - root.rightInset)
        readonly property real boxWidth: Math.min(available, root.maxWidth)
        width: Math.max(0, boxWidth - 2 * root.padding)
        x: root.leftInset + (available - boxWidth) / 2 + root.padding
        y: root.topPadding
        height: Math.max(0, root.height - root.topPadding - root.bottomPadding - root.bottomInset)
    }
}
