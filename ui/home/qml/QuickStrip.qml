import QtQuick
import Tavo.Kit 1.0
import "../kit"
import ".."

// The quick strip of the home sheet, in the quick panel's frame: the status line and the
// carousel of quick applications or region shortcuts. As the sheet rises above its middle stop
// the frame hides its status line and fades the carousel out. Pulling the last item 64 points
// past the end opens the sheet.
QuickPanelFrame {
    id: root
    property real progress: 0        // how far the sheet stands above its middle stop
    property real carouselShown: 1   // the header fraction: 0 hides the carousel
    signal appTapped(string name)
    signal shortcutTapped(string code)
    readonly property int columns: width < 450 ? 4 : width < 640 ? 5 : 6
    collapse: progress
    statusText: homeSheet.stripText
    live: homeSheet.connected
    implicitHeight: 18 + 8 + 68 * carouselShown + 14
    height: implicitHeight

    PlainText {
        objectName: "quickStripEmpty"
        visible: homeSheet.appsMode && homeSheet.stripItems.length === 0 && root.carouselShown > 0.01
        anchors { top: parent.top; topMargin: 20; left: parent.left }
        opacity: root.carouselShown
        text: shell.revision < 0 ? "" : shell.tr("my_apps_quick_empty")
        color: Theme.secondaryText
        font.pixelSize: 13
    }

    ListView {
        id: carousel
        objectName: "quickCarousel"
        visible: root.carouselShown > 0.01 && count > 0
        opacity: Math.min(1, root.carouselShown)
        anchors { top: parent.top; left: parent.left; right: parent.right }
        height: 68
        clip: true
        orientation: ListView.Horizontal
        // Always scrollable, with bouncing overscroll: the pull past the end opens the sheet.
        flickableDirection: Flickable.HorizontalFlick
        boundsBehavior: Flickable.DragAndOvershootBounds
        model: homeSheet.stripItems
        property bool returning: false
        readonly property real maxExtent: Math.max(0, contentWidth - width)
        function report() { homeSheet.carouselPosition(true, contentX - originX, returning) }
        onContentXChanged: {
            report()
            if (draggingHorizontally) homeSheet.carouselScroll(contentX - originX, maxExtent)
        }
        onDraggingHorizontallyChanged: if (draggingHorizontally) homeSheet.carouselDragStart()
        onMovementEnded: homeSheet.carouselScrollEnd()
        NumberAnimation { id: back; target: carousel; property: "contentX"; duration: 360
                          easing.type: Easing.Bezier; easing.bezierCurve: Kit.easeOutCubic
                          onStopped: { carousel.returning = false; carousel.report() } }
        Connections {
            target: homeSheet
            function onCarouselToStart(animated) {
                if (animated) { carousel.returning = true; back.to = carousel.originX; back.restart() }
                else carousel.contentX = carousel.originX
            }
        }
        delegate: Item {
            id: cell
            objectName: "quickItem_" + modelData.key
            readonly property bool checked: modelData.selected  // the object tree reads the selection here
            readonly property bool isApp: modelData.kind === "app"
            width: carousel.width / root.columns
            height: 68
            Rectangle {
                anchors { fill: parent; margins: 3 }
                radius: 12
                color: cell.isApp && modelData.selected ? Qt.rgba(0.086, 0.741, 0.549, 0.18) : Theme.groupSurface
                border.width: cell.isApp && modelData.selected ? 1 : 0
                border.color: Theme.accent
            }
            // An application: its route tile.
            AppRouteTile {
                visible: cell.isApp
                anchors.fill: parent
                key: modelData.key
                appName: cell.isApp ? modelData.label : ""
                iconUrl: cell.isApp ? modelData.iconUrl : ""
                routeMark: modelData.state
                accelerated: cell.isApp && modelData.accelerated === true
                shortCode: cell.isApp && modelData.shortCode !== undefined ? modelData.shortCode : ""
                accessibleName: cell.isApp && modelData.accessibleName !== undefined ? modelData.accessibleName : ""
            }
            // A region (or the automatic choice): its region tile.
            RegionTile {
                visible: !cell.isApp
                anchors.fill: parent
                code: modelData.key
                label: modelData.label
                selected: modelData.selected
                connected: homeSheet.connected
            }
            TapHandler {
                onPressedChanged: if (pressed) homeSheet.carouselPointerDown(carousel.moving)
                                  else homeSheet.carouselPointerUp()
                onCanceled: homeSheet.carouselPointerCancel()
                onTapped: {
                    if (!homeSheet.carouselTap(carousel.moving)) return
                    if (modelData.kind === "app") root.appTapped(modelData.key)
                    else root.shortcutTapped(modelData.key)
                }
            }
        }
        Component.onCompleted: report()
    }

    // The pull indicator at the right edge.
    Rectangle {
        objectName: "pullIndicator"
        visible: homeSheet.pullActive
        anchors { right: parent.right; top: carousel.top; topMargin: 6 }
        width: 4
        height: Math.max(0, carousel.height - 6 - 26) * homeSheet.pullProgress
        radius: 2
        color: Theme.accent
    }
}
