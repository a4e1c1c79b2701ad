import QtQuick
import QtQuick.Controls

// An element that floats into the window's overlay at the vertical button bar's inset: while
// `inset` ({left, width, top}, from windowScope.verticalBarInset) is set, the child is shown in
// `portal` (the window's overlay unless the caller gives another) at the inset's top, centred
// within the inset's width from its left; otherwise it stays in place, centred in the anchor.
// A floating child shows only while the anchor itself is shown.
Item {
    id: anchor
    property var inset: null
    property Item portal: Overlay.overlay
    default property alias content: holder.data
    readonly property bool floating: inset !== null && inset !== undefined && portal !== null
    implicitWidth: holder.width
    implicitHeight: holder.height

    Item {
        id: holder
        objectName: "overlayAnchorHolder"
        parent: anchor.floating ? anchor.portal : anchor
        visible: !anchor.floating || anchor.visible
        width: childrenRect.width
        height: childrenRect.height
        x: anchor.floating ? anchor.inset.left + (anchor.inset.width - width) / 2 : (anchor.width - width) / 2
        y: anchor.floating ? anchor.inset.top : (anchor.height - height) / 2
    }
}
