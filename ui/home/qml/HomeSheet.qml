import QtQuick
import Tavo.Kit 1.0
import "../kit"
import ".."

// The draggable sheet of the phone home over the connect area: collapsed it shows the connect
// button, at the middle stop the whole quick strip above it, fully open the body (the regions
// of the safe mode, or the lane tabs of the fast mode). The stops, the releases and what the
// sheet reports are decided by "homeSheet"; this view lays them out.
Item {
    id: root
    // The safe insets: the tab bar floats over the bottom.
    property real topInset: 0
    property real bottomInset: 0
    property real maxWidth: 0        // 0: the full width
    signal appTapped(string name)
    signal openLibrary()
    anchors.fill: parent

    function layoutSheet() { homeSheet.setGeometry(height, topInset, bottomInset) }
    onHeightChanged: layoutSheet()
    onTopInsetChanged: layoutSheet()
    onBottomInsetChanged: layoutSheet()
    Component.onCompleted: { homeSheet.attach(); layoutSheet() }
    Component.onDestruction: homeSheet.detach()

    Connections {
        target: homeSheet
        function onUnfocusRequested() { root.forceActiveFocus() }
    }

    // The body's list in view (the current page's): its offset decides whether a pull down
    // snaps on release. Hidden lists count too: the sheet's scroll position is theirs.
    function innerList(item) {
        for (let i = 0; i < item.children.length; ++i) {
            const c = item.children[i]
            // A pager names its current page's list.
            if (c.activeList !== undefined) return c.activeList
            if (c.width <= 0 || c.height <= 0) continue
            const p = c.mapToItem(body, c.width / 2, 0)
            if (p.x < 0 || p.x > body.width) continue
            if (c.contentY !== undefined && c.originY !== undefined && c.flickableDirection !== undefined
                    && c.flickableDirection !== Flickable.HorizontalFlick) return c
            const inner = innerList(c)
            if (inner) return inner
        }
        return null
    }
    // For the tests: the stop the sheet rests at.
    PlainText { objectName: "sheetStop"; text: homeSheet.stop; opacity: 0; width: 1; height: 1 }
    PlainText { objectName: "sheetTicks"; text: homeSheet.hapticTicks; opacity: 0; width: 1; height: 1 }
    PlainText { objectName: "sheetFirstAnimation"; text: homeSheet.firstAnimationDone ? "done" : "due"; opacity: 0; width: 1; height: 1 }

    Rectangle {
        id: surface
        objectName: "homeSheet"
        width: root.maxWidth > 0 ? Math.min(root.maxWidth, root.width) : root.width
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        height: homeSheet.sheetHeight
        radius: 36
        color: "black"
        // Every pointer over the sheet, seen without being taken: the stop ticks and the snap.
        PointHandler {
            id: pointerWatch
            target: null
            grabPermissions: PointerHandler.ApprovesTakeOverByAnything
            property int pointId: -1
            onActiveChanged: {
                if (active) {
                    pointId = point.id
                    homeSheet.sheetPointerDown(pointId)
                } else if (pointId !== -1) {
                    const list = root.innerList(body)
                    homeSheet.sheetPointerUp(pointId, list !== null, list ? list.contentY - list.originY : 0)
                    pointId = -1
                }
            }
            onCanceled: function(p) {
                if (pointId === -1) return
                homeSheet.sheetPointerCancel(pointId)
                pointId = -1
            }
        }

        // Square bottom corners.
        Rectangle {
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
            height: 36; color: "black"
        }

        // Vertical drags over the header move the sheet (the carousel keeps its horizontal ones).
        // Under the header's content, so that its taps reach the strip's buttons and items.
        DragArea {
            objectName: "sheetHeaderDrag"
            anchors { top: parent.top; left: parent.left; right: parent.right }
            height: content.height
            onDragStarted: homeSheet.dragStart()
            onDragUpdated: function(dy) { homeSheet.dragUpdate(dy) }
            onDragEnded: function(v) { homeSheet.dragEnd(v) }
        }
        // The head: the quick strip seen through a window of the header fraction, the connect
        // button under it, shrinking to a pill as the sheet rises above its middle stop, and then
        // the status line beside the pill.
        SheetHead {
            id: content
            objectName: "sheetHead"
            anchors { top: parent.top; left: parent.left; right: parent.right }
            height: implicitHeight
            reveal: homeSheet.headerFraction
            collapse: homeSheet.aboveMid
            connectKey: "sheetConnectButton"
            header: Component {
                QuickStrip {
                    objectName: "quickStrip"
                    progress: homeSheet.aboveMid
                    onAppTapped: function(name) { root.appTapped(name) }
                    onShortcutTapped: function(code) {
                        if (!regionSelector.selectFromList(code)) homeSheet.expand()
                    }
                }
            }
            collapsedElement: Component {
                Item {
                    RouteStatusLine {
                        objectName: "quickStripStatus"
                        x: 16
                        width: Math.max(0, parent.width - 32 - content.connectButton.width - 12)
                        height: 18
                        text: homeSheet.stripText
                        live: homeSheet.connected
                        opacity: Math.min(1, content.c / 0.35)
                    }
                }
            }
        }

        Item {
            id: body
            objectName: "sheetBody"
            anchors { top: content.bottom; topMargin: 6; left: parent.left; right: parent.right; bottom: parent.bottom
                      leftMargin: 16; rightMargin: 16; bottomMargin: root.bottomInset }
            opacity: homeSheet.reveal
            enabled: homeSheet.bodyInteractive
            visible: opacity > 0.001 && height > 40
            Loader {
                anchors.fill: parent
                active: homeSheet.globalBody
                sourceComponent: RegionSelector {}
            }
            Loader {
                anchors.fill: parent
                active: !homeSheet.globalBody
                sourceComponent: LaneTabs {
                    onAppTapped: function(name) { root.appTapped(name) }
                    onOpenLibrary: root.openLibrary()
                    onHeaderDragStarted: homeSheet.dragStart()
                    onHeaderDragUpdated: function(dy) { homeSheet.dragUpdate(dy) }
                    onHeaderDragEnded: function(v) { homeSheet.dragEnd(v) }
                }
            }
        }

        // The handle across the top edge: a tap moves to the next stop, a drag moves the sheet.
        SheetHandle {
            anchors { top: parent.top; left: parent.left; right: parent.right }
        }
    }
}
