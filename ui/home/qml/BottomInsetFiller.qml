import QtQuick

// A box at the bottom edge, as wide as the screen and as high as the system's bottom safe-area
// inset, that takes no touches.
Item {
    id: filler
    property real inset: 0
    anchors { left: parent ? parent.left : undefined; right: parent ? parent.right : undefined
              bottom: parent ? parent.bottom : undefined }
    height: Math.max(0, inset)
    enabled: false
}
