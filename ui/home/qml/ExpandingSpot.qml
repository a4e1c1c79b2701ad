import QtQuick

// An animated highlight, p = progress from 0 to 1: the centre starts at the point the start
// alignment (-1..1 on each axis) names in the parent and moves horizontally towards the target
// x (x = start x + (target x - start x) p + extra shift x, y = start y); the box measures
// (2 + width p) by (2 + height p) for `size`, holding a rounded shape of the colour with the
// corner radius, width p by height p.
Item {
    id: spot
    property color colour: "white"
    property real cornerRadius: 0
    property point startAlignment: Qt.point(0, 0)
    property real progress: 0
    property real targetX: 0
    property size size: Qt.size(0, 0)
    property real extraShiftX: 0
    readonly property real p: Math.max(0, Math.min(1, progress))
    readonly property real startX: parent ? (startAlignment.x + 1) / 2 * parent.width : 0
    readonly property real startY: parent ? (startAlignment.y + 1) / 2 * parent.height : 0
    readonly property real centreX: startX + (targetX - startX) * p + extraShiftX
    width: 2 + size.width * p
    height: 2 + size.height * p
    x: centreX - width / 2
    y: startY - height / 2
    Rectangle {
        anchors.centerIn: parent
        width: spot.size.width * spot.p
        height: spot.size.height * spot.p
        radius: spot.cornerRadius
        color: spot.colour
    }
}
