import QtQuick
import Tavo.Kit 1.0
import Tavo.Skeins 1.0
import "../kit"
import ".."

// The fast mode's two-page panel: the overseas regions and the user's applications side by
// side, the body of the phone's home sheet and the mode panel of the right panes of the
// landscape and desktop homes. With both features on, a two-tab header switches between them
// (the pages slide in 220 ms, or jump with animations disabled or on TV); with one of them only
// that page shows, without a header. The pager's state (`LanePagerState`, ui/skeins) says which page is
// current and whose list the home sheet follows (`activeList`), and settles the pages when a
// scroll starts inside a page they do not rest on.
Item {
    id: root
    objectName: "lanePager"
    signal appTapped(string name)
    signal openLibrary()
    signal headerDragStarted()
    signal headerDragUpdated(real dy)
    signal headerDragEnded(real velocity)
    // Inside the phone's sheet the overseas page has its lane header (its back row and close
    // control lower the sheet) and a scroll of the applications list is the sheet's body scroll;
    // in the landscape and desktop panes the pages stand on their own.
    property bool inSheet: true
    // Space at both sides of the tabs and of the applications page, for a host that does not
    // inset the panel itself (the desktop's right pane); the region list keeps its own.
    property real sideInset: 0
    // The pager's position: 0 the regions page, 1 the applications page.
    property real position: homeSheet.effectivePage
    // With animations disabled on the desktop the pager jumps.
    Behavior on position {
        id: swipeBehaviour
        NumberAnimation { id: swipeAnimation; duration: 220; easing.type: Easing.Bezier; easing.bezierCurve: Kit.easeOutCubic }
    }
    // In the touch highlight mode a tab change slides; in the traditional one (keys, a remote,
    // the TV) it jumps.
    readonly property bool touchHighlight: !highlightMode.traditional
    // With right-to-left text the tabs and the pages run from the right: the regions stand on the
    // right, and a drag to the right moves towards the applications.
    readonly property bool mirrored: root.LayoutMirroring.enabled
    readonly property real shownShare: mirrored ? 1 - position : position
    // The current page's list, the one the home sheet's drags follow.
    readonly property Item regionsList: regionsPage.list
    readonly property Item activeList: pager.activePage === 0 ? regionsList : appsPage

    function report() { pager.setViewPosition(viewport.width > 0, root.position, swipeAnimation.running || swipe.active) }
    function jumpTo(i) {
        swipeBehaviour.enabled = false
        root.position = i
        swipeBehaviour.enabled = true
    }
    // A header tap (or the release of a forwarded drag).
    function goToPage(i) {
        report()
        const m = pager.goToPage(i, !shell.reduceMotion, root.touchHighlight)
        if (m === "none") return
        root.forceActiveFocus()
        if (m === "animate") root.position = i
        else root.jumpTo(i)
    }
    // A user's scroll started inside page i.
    function settle(i) {
        report()
        if (pager.settle(i) === "jump") root.jumpTo(i)
    }
    function inputsChanged() {
        report()
        const page = homeSheet.effectivePage
        const m = pager.inputsChanged(page, homeSheet.showTabs, !shell.reduceMotion, root.touchHighlight)
        if (m === "activate") { pager.activate(page); root.jumpTo(page) }
        else if (m === "animate") root.position = page
        else if (m === "jump") root.jumpTo(page)
    }
    // The page view's page is the one nearer its position; a new one is current and active, and
    // the scope above stores it.
    onPositionChanged: {
        report()
        const i = Math.round(root.position)
        if (i !== pager.currentIndex && pager.pageReported(i)) homeSheet.pageChanged(i)
    }
    LanePagerState {
        id: pager
        Component.onCompleted: start(homeSheet.effectivePage, homeSheet.showTabs)
    }
    Connections {
        target: homeSheet
        function onStripChanged() { Qt.callLater(root.inputsChanged) }
    }
    Connections {
        target: root.regionsList
        function onDragStarted() { root.settle(0) }
    }
    Connections {
        target: appsPage
        function onDragStarted() { root.settle(1) }
    }
    // For the tests: the current page, the active one and the settle jumps so far.
    PlainText {
        objectName: "lanePagerState"
        text: "page " + pager.currentIndex + " active " + pager.activePage + " settles " + pager.settles
        opacity: 0; width: 1; height: 1
    }

    Item {
        id: header
        objectName: "laneTabs"
        visible: homeSheet.showTabs
        anchors { left: parent.left; right: parent.right; leftMargin: root.sideInset; rightMargin: root.sideInset }
        height: visible ? 40 : 0
        // Vertical drags on the header move the sheet. The drag area lies under the tabs: an
        // area over them would take their taps; from under them it still takes over a press
        // that turns into a vertical drag.
        DragArea {
            anchors.fill: parent
            onDragStarted: root.headerDragStarted()
            onDragUpdated: function(dy) { root.headerDragUpdated(dy) }
            onDragEnded: function(v) { root.headerDragEnded(v) }
        }
        Rectangle {
            id: track
            anchors.fill: parent
            radius: 20
            color: Theme.groupSurface
            Rectangle {
                objectName: "laneTabThumb"
                width: track.width / 2
                height: track.height
                radius: 20
                x: root.shownShare * track.width / 2
                color: Theme.cardSurface
            }
            Row {
                anchors.fill: parent
                Repeater {
                    model: [{ "glyph": "\u25CE", "key": "advance_foreign_title" }, { "glyph": "\u25A6", "key": "home_apps_tab" }]
                    delegate: Item {
                        objectName: index === 0 ? "laneTabRegions" : "laneTabApps"
                        width: track.width / 2
                        height: track.height
                        readonly property real share: index === 0 ? 1 - root.position : root.position
                        readonly property color tint: Qt.rgba(0.71 + 0.29 * share, 0.71 + 0.29 * share, 0.72 + 0.28 * share, 0.6 + 0.4 * share)
                        Row {
                            anchors.centerIn: parent
                            spacing: 6
                            PlainText { text: modelData.glyph; font.pixelSize: 15; color: tint; wrapMode: Text.NoWrap }
                            PlainText { text: shell.revision < 0 ? "" : shell.tr(modelData.key); font.pixelSize: 14; font.weight: Font.DemiBold; color: tint; wrapMode: Text.NoWrap; elide: Text.ElideRight }
                        }
                        MouseArea { anchors.fill: parent; onClicked: root.goToPage(index) }
                    }
                }
            }
        }
    }

    Item {
        id: viewport
        objectName: "lanePages"
        anchors { top: header.bottom; topMargin: header.visible ? 10 : 0; left: parent.left; right: parent.right; bottom: parent.bottom }
        clip: true
        // With both pages, horizontal drags move the pager; the pages take no pointer events
        // meanwhile, and the release settles on the nearer page (or the one flung towards).
        DragHandler {
            id: swipe
            enabled: homeSheet.showTabs
            target: null
            yAxis.enabled: false
            property real startPosition: 0
            onActiveChanged: {
                if (active) {
                    root.report()
                    pager.dragStarted()
                    root.forceActiveFocus()
                    swipeBehaviour.enabled = false
                    startPosition = root.position
                    return
                }
                pager.dragEnded()
                swipeBehaviour.enabled = true
                const v = centroid.velocity.x
                const page = Math.abs(v) > 300 ? ((v < 0) !== root.mirrored ? 1 : 0) : (root.position > 0.5 ? 1 : 0)
                root.goToPage(page)
            }
            onTranslationChanged: if (active)
                root.position = Math.max(0, Math.min(1, startPosition - (root.mirrored ? -1 : 1) * translation.x / Math.max(1, viewport.width)))
        }
        Row {
            enabled: !swipe.active
            x: -root.shownShare * viewport.width
            height: parent.height
            // The overseas lane's panel: its header and close control lower the raised sheet,
            // as a pick in its list does.
            LanePanel {
                id: regionsPage
                width: viewport.width
                height: viewport.height
                listActive: homeSheet.effectivePage === 0 || homeSheet.showTabs
                showHeader: root.inSheet
                showCloseButton: root.inSheet
                onCloseRequested: homeSheet.closeLanePanel()
                onDragStarted: root.headerDragStarted()
                onDragUpdated: function(dy) { root.headerDragUpdated(dy) }
                onDragEnded: function(v) { root.headerDragEnded(v) }
                RouteHint {
                    id: hint
                    objectName: "internationalHint"
                    width: parent.width
                    list: regionsPage.list
                }
            }
            Item {
                width: viewport.width
                height: viewport.height
                HomeAppsList {
                    id: appsPage
                    anchors { fill: parent; leftMargin: root.sideInset; rightMargin: root.sideInset }
                    sheetScroll: root.inSheet
                    onAppTapped: function(name) { root.appTapped(name) }
                    onOpenLibrary: root.openLibrary()
                }
            }
        }
    }
}
