import QtQuick
import QtQuick.Controls
import ".."

// The side panel of TV pages: a full-height column 372 wide at the right edge (left for
// right-to-left text) over a black barrier at 0.549 that does not close it; slides in over
// 250 ms. `closeWith(value)` closes it with a result; Back closes it with none.
Popup {
    id: root
    property var result: undefined
    signal closedWith(var value)
    readonly property bool rtl: parent ? parent.LayoutMirroring.enabled : false
    modal: true
    closePolicy: Popup.CloseOnEscape
    parent: Overlay.overlay
    width: 372
    height: parent ? parent.height : 0
    x: rtl ? 0 : (parent ? parent.width - width : 0)
    y: 0
    padding: 0
    background: Rectangle { color: "#FF161618" }
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.549) }
    enter: Transition {
        NumberAnimation {
            property: "x"
            from: root.rtl ? -root.width : (root.parent ? root.parent.width : 0)
            to: root.rtl ? 0 : (root.parent ? root.parent.width - root.width : 0)
            duration: 250
            easing.type: Easing.Bezier
            easing.bezierCurve: [0.2, 0.7, 0.2, 1.0, 1, 1]
        }
    }
    function closeWith(value) {
        root.result = value
        root.close()
    }
    onOpened: root.result = undefined
    onClosed: root.closedWith(root.result)
    Keys.onPressed: function(e) { if (e.key === Qt.Key_Back) { root.result = undefined; root.close(); e.accepted = true } }
}
