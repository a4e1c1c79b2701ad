import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Tavo.Kit 1.0
import "../kit"
import ".."

// The application library: title, search field, category tabs, the discovery card, the
// catalogue's state, the sections of rows and the request link. The rows come from the
// "appLibrary" object; a row's button adds its application, a tap of an added row opens its
// routes.
Item {
    id: page
    objectName: "appLibraryPage"
    property var adaptiveScope: null
    signal closeRequested()
    readonly property bool inDialog: adaptiveScope !== null && adaptiveScope.inDialog
    // As a bottom sheet: its size as a share of the window's height, 0.94 when it opens; the
    // header drags it between 0 and 0.94 and a release snaps it open or closes it. The full
    // height never drops below what the header needs.
    property real size: 0.94
    readonly property real headerMin: 22 / 17 * 17 + 145 + (appLibrary.showTabs ? 56 : 0)
    readonly property real fullHeight: Math.max(Window.height * 0.94, headerMin)
    implicitHeight: inDialog ? adaptiveScope.maxContentHeight : fullHeight * size / 0.94
    // For the tests: the catalogue's status and the sheet's size.
    readonly property string status: appLibrary.status
    readonly property string sizeText: inDialog ? "dialog" : size.toFixed(2)
    readonly property int categoryIndex: appLibrary.category
    readonly property real scrollY: list.contentY
    // Each category tab keeps where its list was scrolled while another one is shown; a new
    // query starts every tab from the top.
    property var tabScroll: ({})
    property int shownCategory: 0
    property string shownQuery: ""
    Connections {
        target: appLibrary
        function onChanged() {
            if (appLibrary.query !== page.shownQuery) {
                page.shownQuery = appLibrary.query
                page.shownCategory = appLibrary.category
                page.tabScroll = ({})
                Qt.callLater(function() { list.positionViewAtBeginning() })
                return
            }
            if (appLibrary.category === page.shownCategory) return
            page.shownCategory = appLibrary.category
            const y = page.tabScroll[page.shownCategory]
            Qt.callLater(function() {
                if (y === undefined) list.positionViewAtBeginning()
                else list.contentY = Math.min(y, Math.max(list.originY, list.contentHeight + list.originY - list.height))
            })
        }
    }
    onVisibleChanged: {
        if (visible) { snap.stop(); size = 0.94 }
        else appLibrary.closed()
    }
    NumberAnimation {
        id: snap
        target: page; property: "size"; duration: shell.reduceMotion ? 0 : 220
        easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
        onFinished: if (page.size <= 0) page.closeRequested()
    }
    Connections {
        target: appLibrary
        function onCloseRequested() { page.closeRequested() }
        function onRoutesRequested(name) { routesPicker.showFor(name) }
    }
    // An added application's routes: a pick closes the routes sheet and the library; a sign-in
    // the list asks for does the same.
    AppRoutesPicker { id: routesPicker }
    Connections {
        target: appRouteSelector
        function onPicked() {
            if (!routesPicker.visible) return
            routesPicker.closeWith(undefined)
            page.closeRequested()
        }
    }
    Connections {
        target: shell
        function onLocationChanged() {
            if (!routesPicker.visible) return
            routesPicker.closeWith(undefined)
            page.closeRequested()
        }
    }

    Column {
        id: head
        width: parent.width
        spacing: 8
        SheetHeader {
            id: header
            title: shell.revision < 0 ? "" : shell.tr("app_library_title")
            inDialog: page.inDialog
            onCloseRequested: page.closeRequested()
            // The grab area: the title bar (its close button stays tappable).
            MouseArea {
                objectName: "libraryGrab"
                anchors { fill: parent; rightMargin: 72 }
                enabled: !page.inDialog
                preventStealing: true
                property real lastY: 0
                property real lastT: 0
                property real velocity: 0
                onPressed: function(m) {
                    snap.stop()
                    search.inputItem.focus = false
                    lastY = mapToItem(null, m.x, m.y).y; lastT = Date.now(); velocity = 0
                }
                onPositionChanged: function(m) {
                    const y = mapToItem(null, m.x, m.y).y
                    const now = Date.now()
                    const dy = y - lastY
                    if (now > lastT) velocity = dy * 1000 / (now - lastT)
                    lastY = y; lastT = now
                    page.size = appLibrary.sheetDrag(page.size, dy, page.fullHeight / 0.94)
                }
                onReleased: {
                    snap.to = appLibrary.sheetRelease(page.size, velocity)
                    snap.restart()
                }
            }
        }
        AppSearchField {
            id: search
            inputName: "librarySearchInput"
            x: 16
            width: parent.width - 32
            hint: shell.tr("app_library_search")
            text: appLibrary.query
            onEdited: function(t) { appLibrary.query = t }
            Keys.onEscapePressed: { search.inputItem.focus = false; appLibrary.query = "" }
        }
        // The category tabs, with a query none: the kit's pill strip, centring the current tab.
        PillTabStrip {
            objectName: "libraryTabs"
            visible: appLibrary.showTabs
            width: parent.width
            height: visible ? implicitHeight : 0
            labels: appLibrary.categoryLabels
            currentIndex: appLibrary.category
            tabNamePrefix: "libraryTab_"
            onTabRequested: function(index) { appLibrary.category = index }
        }
    }

    ListView {
        id: list
        objectName: "libraryList"
        anchors { top: head.bottom; left: parent.left; right: parent.right; bottom: parent.bottom; topMargin: 8 }
        clip: true
        model: appLibrary
        boundsBehavior: Flickable.StopAtBounds
        onMovementStarted: search.focus = false
        // The category's scroll position, kept while its tab is the one shown (a rebuild for
        // another tab moves the list first and is not stored).
        onContentYChanged: if (appLibrary.category === page.shownCategory && appLibrary.query === page.shownQuery) page.tabScroll[page.shownCategory] = contentY
        // A sideways swipe over the lists moves to the next or the previous category tab; not
        // while a query is typed (the tabs are hidden then).
        DragHandler {
            objectName: "libraryTabSwipe"
            target: null
            yAxis.enabled: false
            enabled: appLibrary.showTabs
            property real startX: 0
            property real lastX: 0
            onActiveChanged: {
                if (active) { startX = centroid.scenePosition.x; lastX = startX; search.inputItem.focus = false; return }
                const dx = (lastX - startX) * (page.LayoutMirroring.enabled ? -1 : 1)
                if (Math.abs(dx) < list.width / 4) return
                const next = appLibrary.category + (dx < 0 ? 1 : -1)
                if (next >= 0 && next < appLibrary.categoryLabels.length) appLibrary.category = next
            }
            onCentroidChanged: if (active) lastX = centroid.scenePosition.x
        }
        header: Column {
            width: list.width
            spacing: 8
            GroupedSection {
                objectName: "discoveryCard"
                visible: appLibrary.showDiscovery
                x: 16
                width: parent.width - 32
                DiscoverySwitchRow {
                    objectName: "discoverySwitch"
                    on: appLibrary.discovery
                    appsAvailable: appLibrary.appsAvailable
                    saving: appLibrary.discoveryBusy
                    onChanged: function(v) { appLibrary.setDiscovery(v) }
                }
            }
            ProgressRing {
                objectName: "libraryLoading"
                visible: appLibrary.status === "idle" || appLibrary.status === "loading"
                anchors.horizontalCenter: parent.horizontalCenter
                width: 18; height: visible ? 18 : 0
                progress: 0.25
            }
            Column {
                visible: appLibrary.status === "failed"
                width: parent.width
                spacing: 8
                PlainText {
                    objectName: "libraryLoadFailed"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.secondaryText
                    text: shell.tr("app_library_load_failed")
                }
                PillAction {
                    objectName: "libraryRetry"
                    anchors.horizontalCenter: parent.horizontalCenter
                    label: shell.tr("retry")
                    onTapped: appLibrary.retry()
                }
            }
            Column {
                visible: appLibrary.empty
                width: parent.width
                spacing: 8
                PlainText { anchors.horizontalCenter: parent.horizontalCenter; text: "\u2315"; font.pixelSize: 28; color: Theme.secondaryText }
                PlainText {
                    objectName: "libraryEmpty"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.secondaryText
                    text: shell.tr("home_app_filter_empty")
                }
                PillAction {
                    objectName: "libraryClearFilters"
                    visible: appLibrary.emptyAction !== ""
                    anchors.horizontalCenter: parent.horizontalCenter
                    label: appLibrary.emptyAction !== "" ? shell.tr(appLibrary.emptyAction) : ""
                    onTapped: appLibrary.clearFilters()
                }
            }
        }
        delegate: Item {
            width: list.width
            height: kind === "header" ? 36 : row.height + (spaced ? 22 : 0)
            SectionCaption {
                visible: kind === "header"
                objectName: kind === "header" ? "librarySection_" + title : ""
                text: kind === "header" ? title : ""
                anchors.bottom: parent.bottom
                width: parent.width - 32
                x: 16
            }
            Rectangle {
                // What the row says of its application: added, being added, blocked or addable.
                objectName: kind === "app" ? "libraryRow_" + model.name : ""
                property string text: model.adding ? shell.tr("app_library_adding") : model.added ? shell.tr("app_library_added")
                                      : model.blocked ? shell.tr("app_library_in_blacklist") : shell.tr("app_library_add")
                visible: kind === "app"
                x: 16
                y: spaced ? 22 : 0
                width: parent.width - 32
                height: row.height
                color: Theme.groupSurface
                LibraryAppRow {
                    id: row
                    visible: kind === "app"
                    width: parent.width
                    name: model.name
                    iconUrl: model.iconUrl
                    added: model.added
                    blocked: model.blocked
                    locationLabel: model.routeLabel
                    adding: model.adding
                    onAddOrOpen: { search.inputItem.focus = false; appLibrary.activate(model.name) }
                }
            }
        }
        footer: Item {
            width: list.width
            height: 56
            QuestionLinkText {
                objectName: "libraryRequest"
                width: Math.min(parent.width - 32, Math.ceil(lineWidth) + 1)
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.verticalCenter: parent.verticalCenter
                text: shell.tr("app_library_request")
                onLinkTapped: { appRequest.open(appLibrary.query); requestSheet.show() }
            }
        }
    }

    // The request page over the library: an existing application it closes with is searched.
    AdaptiveSheet {
        id: requestSheet
        objectName: "requestSheet"
        desktopSidebarHidden: shell.sidebarHidden
        closePolicy: appRequest.submitting ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)
        onClosedWith: function(value) { appRequest.dismiss() }
        content: Component {
            AppRequestSheet { onCloseRequested: requestSheet.closeWith(undefined) }
        }
    }
    Connections {
        target: appRequest
        function onClosed(name) {
            requestSheet.closeWith(undefined)
            if (name !== "") appLibrary.query = name
        }
    }
}
