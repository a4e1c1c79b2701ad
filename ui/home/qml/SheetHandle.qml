import QtQuick
import "../kit"
import ".."

// The home sheet's handle across its top edge: a tap moves the sheet to its next stop, a drag
// moves the sheet. Until the sheet was first used it is the slide-up guide: two handle marks
// without bend, one above the other, that bob upwards (800 ms each way) and fade out as the
// sheet opens; then the one mark, bent by the sheet's expansion. Larger under the pointer.
Item {
    id: root
    objectName: "sheetHandle"
    height: 32
    Item {
        id: marks
        anchors { horizontalCenter: parent.horizontalCenter; top: parent.top; topMargin: 8 }
        width: 36; height: homeSheet.guideShown ? 14 : 5
        Behavior on height { NumberAnimation { duration: 200 } }
        scale: hover.hovered ? 1.5 : 1
        Behavior on scale { NumberAnimation { duration: 200; easing.type: Easing.Bezier; easing.bezierCurve: [0.25, 0.1, 0.25, 1, 1, 1] } }
        GuideHandleGlyph {
            objectName: "sheetHandleMark"
            visible: !homeSheet.guideShown
            y: -2
            bend: homeSheet.open
        }
        Column {
            id: guide
            objectName: "sheetSlideUpGuide"
            visible: homeSheet.guideShown
            opacity: homeSheet.guideOpacity
            // Each mark is 9 high around its 5-wide stroke: stacked, the two strokes stand 4 apart
            // in the 14-high area.
            y: -2
            spacing: 0
            property real bob: 0
            transform: Translate { y: guide.bob }
            SequentialAnimation on bob {
                running: guide.visible && Qt.application.state === Qt.ApplicationActive
                loops: Animation.Infinite
                NumberAnimation { from: 0; to: -0.6 * 14; duration: 800; easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] }
                NumberAnimation { from: -0.6 * 14; to: 0; duration: 800; easing.type: Easing.Bezier; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] }
            }
            Repeater {
                model: 2
                GuideHandleGlyph { objectName: "sheetGuideMark"; bend: 0 }
            }
        }
    }
    HoverHandler { id: hover; cursorShape: Qt.PointingHandCursor }
    DragArea {
        anchors.fill: parent
        onDragStarted: homeSheet.dragStart()
        onDragUpdated: function(dy) { homeSheet.dragUpdate(dy) }
        onDragEnded: function(v) { homeSheet.dragEnd(v) }
        TapHandler { onTapped: homeSheet.tapHandle() }
    }
}
