import QtQuick
import ".."

// The frame of the phone home's quick selection: the route status line in a row 18 high (shown
// only while the panel is not collapsing; it keeps its place otherwise), 8 of space, the content
// (the quick-connect grid) in the remaining height fading out over the first 0.35 of the
// collapse, and 14 of space below it.
Item {
    id: frame
    property real collapse: 0
    property string statusText: ""
    property bool live: false
    // The content: the frame's children, placed in the content slot filling its width.
    default property alias content: holder.data
    readonly property alias statusLine: status
    readonly property real contentOpacity: Math.max(0, Math.min(1, 1 - collapse / 0.35))
    implicitWidth: parent ? parent.width : 0
    implicitHeight: 18 + 8 + holder.childrenRect.height + 14

    Item {
        id: statusRow
        width: parent.width
        height: 18
        RouteStatusLine {
            id: status
            objectName: frame.objectName.length > 0 ? frame.objectName + "Status" : ""
            width: parent.width
            height: parent.height
            visible: frame.collapse <= 0
            text: frame.statusText
            live: frame.live
        }
    }
    Item {
        id: holder
        y: 18 + 8
        width: parent.width
        height: Math.max(0, frame.height - 18 - 8 - 14)
        opacity: frame.contentOpacity
        visible: opacity > 0
    }
}
