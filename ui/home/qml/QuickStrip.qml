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
        NumberAnimation { id: back; target: carousel; property: "contentX"; duration: 360; easing.type: Easing.OutCubic
                          onStopped: { carousel.returning = false; carousel.report() } }
        Connections {
            target: homeSheet
            function onCarouselToStart(animated) {
                if (animated) { carousel.returning = true; back.to = carousel.originX; back.restart() }
                else carousel.contentX = carousel.originX
            }
        }
        delegate: Item {
            objectName: "quickItem_" + modelData.key
            readonly property bool checked: modelData.selected  // the object tree reads the selection here
            width: carousel.width / root.columns
            height: 68
            Rectangle {
                anchors { fill: parent; margins: 3 }
                radius: 12
                color: modelData.selected ? Qt.rgba(0.086, 0.741, 0.549, 0.18) : Theme.groupSurface
                border.width: modelData.selected ? 1 : 0
                border.color: Theme.accent
            }
            Item {
                id: glyph
                width: 28; height: 28
                anchors { horizontalCenter: parent.horizontalCenter; top: parent.top; topMargin: 9 }
                AppIconTile { visible: modelData.kind === "app"; anchors.fill: parent; size: 28; name: modelData.label; source: modelData.iconUrl }
                // The pause badge of an application not routed to a location.
                Rectangle {
                    objectName: "pauseBadge_" + modelData.key
                    visible: modelData.kind === "app" && modelData.state === false
                    width: 12; height: 12; radius: 6
                    anchors { right: parent.right; bottom: parent.bottom; margins: -3 }
                    color: Theme.groupSurface
                    border.width: 1.5; border.color: Theme.groupSurface
                    PlainText { anchors.centerIn: parent; text: "\u2016"; font.pixelSize: 8; color: Theme.secondaryText }
                }
                CountryFlag { visible: modelData.kind === "region"; anchors.centerIn: parent; width: 28; height: 20; code: modelData.kind === "region" ? modelData.key : "" }
                PlainText { visible: modelData.kind === "auto"; anchors.centerIn: parent; text: "\u26A1"; font.pixelSize: 18; color: Theme.accent }
            }
            PlainText {
                anchors { top: glyph.bottom; topMargin: 5; left: parent.left; right: parent.right; leftMargin: 6; rightMargin: 6 }
                horizontalAlignment: Text.AlignHCenter
                text: modelData.label
                font.pixelSize: 11
                wrapMode: Text.NoWrap; elide: Text.ElideRight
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
