import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Tavo.Kit 1.0
import "kit"
import "settings"
import "home"

Window {
    id: root
    objectName: "rootWindow"
    width: windowWidth
    height: windowHeight
    minimumWidth: windowMinWidth
    minimumHeight: windowMinHeight
    visible: true
    title: "Tavo"
    color: Theme.background
    // The desktop window draws its own title bar and buttons.
    flags: shell.layout === "desktop" ? (Qt.Window | Qt.FramelessWindowHint) : Qt.Window
    // Right-to-left languages lay out every page mirrored, the pop-ups and sheets of the
    // window's overlay included.
    readonly property bool rightToLeft: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.enabled: rightToLeft
    LayoutMirroring.childrenInherit: true

    // The kit's size class: narrow below 720, wide from 1040 or with the sidebar hidden.
    readonly property string sizeClass: Kit.sizeClass(width, shell.sidebarHidden)
    // The sidebar belongs to the desktop window; the mobile layout keeps its tabs at every width.
    readonly property bool showSidebar: shell.layout === "desktop" && shell.framed && (sizeClass === "standard" || (sizeClass === "wide" && !shell.sidebarHidden))
    readonly property bool tabShell: shell.layout === "mobile" || (shell.layout === "desktop" && sizeClass === "narrow")
    // The main tab of the current location (home, invites, settings), or -1 on a page pushed
    // over the tabs. The narrow window's dock bar belongs to the tabs: it stands below the tab
    // pages only, and they end above it. The home page lays its sheet around the bar itself.
    readonly property int tabIndex: windowControls.mainTabIndex(shell.location)
    readonly property bool dockShown: shell.framed && tabShell && tabIndex >= 0
    // Beside a vertical button bar the dock floats over the tab pages, its left edge by the
    // bar's centre; otherwise it is the tabs' bottom bar and the pages end above it.
    readonly property var dockPlace: windowControls.dockPlacement(windowScope.verticalBarInset, windowScope.bottomInset)
    readonly property bool sceneShown: typeof sceneOverride === "string" && sceneOverride !== ""
    // The desktop's tabbed shell: the main tabs' locations show in the branch container.
    readonly property bool onBranch: shell.layout === "desktop" && tabIndex >= 0 && !sceneShown
    // Each branch's page once its tab has been current; they go when the location leaves the
    // app's frame (the splash, the sign-in pages).
    property var branchSources: ["", "", ""]
    function followBranch() {
        if (shell.layout !== "desktop") return
        if (!shell.framed) {
            if (branchSources.some(function (s) { return s !== "" })) branchSources = ["", "", ""]
            return
        }
        const i = windowControls.mainTabIndex(shell.location)
        const source = Pages.sourceFor(shell.page)
        if (i < 0 || root.sceneShown || branchSources[i] === source) return
        const next = branchSources.slice()
        next[i] = source
        branchSources = next
    }
    // While the splash shows, from its first frame on, the home page it leads to is compiled on
    // the QML type loader's thread, its types and imports with it (no object is made): leaving
    // the splash then only builds the page. The component is let go once the location moves on.
    property var pageAhead: null
    property bool firstFrameDrawn: false
    Connections {
        target: root
        enabled: !root.firstFrameDrawn
        function onFrameSwapped() { root.firstFrameDrawn = true; root.preparePageAhead() }
    }
    function preparePageAhead() {
        if (!firstFrameDrawn) return
        if (shell.location !== "/splash" || root.sceneShown) { pageAhead = null; return }
        if (pageAhead !== null) return
        if (typeof homePageName === "string" && homePageName !== "")
            pageAhead = Qt.createComponent(Pages.sourceFor(homePageName), Component.Asynchronous)
    }
    // Below the desktop title bar's actions wherever no sidebar sits beside them.
    function pageTop(location) {
        if (shell.layout === "tv") return 0
        if (shell.layout === "desktop" && root.sizeClass === "wide" && !root.showSidebar) return 44
        return !root.showSidebar && (root.tabShell || (location !== "/home" && !location.startsWith("/login"))) ? 32 : 0
    }
    // The dock's inset of the invites and settings tabs (the home lays its sheet around the bar).
    readonly property real tabDockInset: shell.framed && tabShell && !dockPlace.floating ? dock.height + dock.anchors.bottomMargin : 0
    readonly property real dockInset: dockShown && tabIndex > 0 && !dockPlace.floating ? dock.height + dock.anchors.bottomMargin : 0

    Row {
        anchors.fill: parent
        DesktopSidebar {
            id: sidebar
            sizeClass: root.sizeClass
            visible: root.showSidebar
            width: visible ? windowControls.sidebarWidth(root.sizeClass) : 0
            height: parent.height
        }
        // The tab frame's scope above its tab pages, and the desktop shell scope around the
        // desktop home page.
        HomeTabScope {
            id: tabFrame
            objectName: "homeTabScope"
            width: parent.width - sidebar.width
            height: parent.height
            active: windowControls.mainTabIndex(shell.location) >= 0
            tabVisible: root.visible && root.visibility !== Window.Minimized && root.visibility !== Window.Hidden
            compact: root.sizeClass === "narrow"
            DesktopShellScope {
                objectName: "desktopShellScope"
                anchors.fill: parent
                active: shell.layout === "desktop" && shell.page === "DesktopHomePage"
                // On TV every page is laid out 960 wide and scaled to the screen; elsewhere the
                // frame passes the page through.
                TvDesignScale {
                    anchors.fill: parent
                    // The branches keep their own margins: a tab's page keeps its size while
                    // another tab is shown.
                    anchors.bottomMargin: root.onBranch ? 0 : root.dockInset
                    anchors.topMargin: root.onBranch ? 0 : root.pageTop(shell.location)
                    // The main tabs' locations in the branch container, each tab's page kept
                    // alive; every other page in the loader.
                    BranchStack {
                        id: branches
                        objectName: "branchStack"
                        anchors.fill: parent
                        visible: root.onBranch
                        currentIndex: Math.max(0, root.tabIndex)
                        sources: root.branchSources
                        topMargins: [root.pageTop("/home"), root.pageTop("/share"), root.pageTop("/settings")]
                        bottomMargins: [0, root.tabDockInset, root.tabDockInset]
                    }
                    Loader {
                        id: pageLoader
                        objectName: "pageLoader"
                        anchors.fill: parent
                        visible: !root.onBranch
                        source: root.sceneShown ? sceneOverride : root.onBranch ? "" : Pages.sourceFor(shell.page)
                    }
                }
            }
        }
    }

    // The television's focus highlight over every page (inactive on the other layouts).
    Loader {
        anchors.fill: parent
        z: 900
        active: shell.layout === "tv"
        sourceComponent: FocusHighlightOverlay {
            objectName: "focusHighlightOverlay"
            enabledPredicate: function () { return shell.layout === "tv" }
        }
    }

    // Keyboard shortcuts of the framed pages: search (Ctrl/Meta+K) and connect (Ctrl/Meta+Enter).
    readonly property bool homeStatesReady: typeof homeStates !== "undefined" && homeStates !== null
    function onHome(action) {
        if (shell.location === "/home") { action(); return }
        shell.go("/home")
        Qt.callLater(function() { if (shell.location === "/home") action() })
    }
    function searchIntent() {
        if (root.homeStatesReady) onHome(function() { homeStates.requestSearch() })
    }
    function connectIntent() {
        const f = root.activeFocusItem
        if (f && (f instanceof TextInput || f instanceof TextEdit)) return
        if (!root.homeStatesReady) return
        if (shell.location === "/home" || shell.location === "/share" || shell.location === "/settings")
            homeStates.toggleConnection()
        else
            onHome(function() { homeStates.toggleConnection() })
    }
    // A back request on the main tabs returns to the home tab; on the home tab it is the
    // platform's.
    Shortcut {
        sequences: [StandardKey.Back]
        enabled: shell.framed && !shell.loadingShown && windowControls.mainTabIndex(shell.location) > 0
        onActivated: windowControls.tabBack(shell.location)
    }
    Shortcut { sequences: ["Ctrl+K", "Meta+K"]; enabled: shell.framed && !shell.loadingShown; autoRepeat: true; onActivated: root.searchIntent() }
    Shortcut {
        sequences: ["Ctrl+Return", "Ctrl+Enter", "Meta+Return", "Meta+Enter"]
        enabled: shell.framed && !shell.loadingShown; autoRepeat: true; onActivated: root.connectIntent()
    }

    // The modal loading overlay: while shown it covers every page and takes all pointer, wheel
    // and key input; the shortcuts above are off.
    FocusScope {
        id: loadingOverlay
        objectName: "loadingOverlay"
        anchors.fill: parent
        z: 1000
        visible: shell.loadingShown
        onVisibleChanged: if (visible) forceActiveFocus()
        Keys.onPressed: function(event) { event.accepted = true }
        Keys.onReleased: function(event) { event.accepted = true }
        // A black mask of 66/255 with the indicator, fading in over 300 ms.
        opacity: visible ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 300 } }
        Rectangle { anchors.fill: parent; color: "#42000000" }
        MouseArea {
            objectName: "loadingOverlayBlocker"
            anchors.fill: parent
            hoverEnabled: true
            preventStealing: true
            acceptedButtons: Qt.AllButtons
            onWheel: function(wheel) { wheel.accepted = true }
        }
        LoadingAnimation {
            objectName: "loadingOverlayIndicator"
            anchors.centerIn: parent
        }
    }

    // The overlay's exit: the mask fades out over 300 ms once it is removed (input is free again
    // at once).
    Rectangle {
        anchors.fill: parent
        z: 999
        color: "#42000000"
        opacity: 0
        visible: opacity > 0
        Connections {
            target: shell
            function onLoadingChanged() {
                if (shell.loadingShown) return
                loadingExit.stop()
                loadingExit.start()
            }
        }
        NumberAnimation on opacity { id: loadingExit; running: false; from: 1; to: 0; duration: 300 }
    }

    // The narrow window's tabs: home, invites and settings. Over a vertical button bar they are
    // the plain vertical bar (54 wide, centred on the button bar).
    HomeTabBar {
        id: dock
        objectName: "glassDockBar"
        visible: root.dockShown
        plainBar: root.dockPlace.floating
        backdrop: tabFrame
        // 360 wide, the full width in the phone layout; over a vertical button bar 54 wide,
        // centred on it.
        width: root.dockPlace.floating ? root.dockPlace.width : shell.layout === "mobile" && Kit.appLayout("mobile", root.width, root.height) === "phone" ? parent.width - 32 : Math.min(360, parent.width - 32)
        x: root.dockPlace.floating ? root.dockPlace.left : (parent.width - width) / 2
        anchors.bottom: parent.bottom
        anchors.bottomMargin: root.dockPlace.floating ? root.dockPlace.bottom : 16
        z: 1000
        rightToLeft: root.rightToLeft
        selectedIndex: Math.max(0, root.tabIndex)
        onHome: shell.go(windowControls.tabTarget(0))
        onInvites: shell.go(windowControls.tabTarget(1))
        onSettings: shell.go(windowControls.tabTarget(2))
    }

    // The frameless desktop window: its title bar over the top of the content, and edges that
    // resize it through the window manager.
    DesktopTitleBar {
        visible: shell.layout === "desktop"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        z: 999
        sizeClass: root.sizeClass
        sidebarHidden: shell.sidebarHidden || !root.showSidebar
        buttonsFrame: windowControls.buttonsFrame
    }
    Repeater {
        // edges: 1 top, 2 left, 4 right, 8 bottom
        model: shell.layout === "desktop" && root.visibility !== Window.Maximized ? [[1, 0, 0, 1, 0], [8, 0, 1, 1, 0], [2, 0, 0, 0, 1], [4, 1, 0, 0, 1], [10, 0, 1, 0, 0], [12, 1, 1, 0, 0]] : []
        delegate: MouseArea {
            objectName: "windowEdge_" + modelData[0]
            readonly property int edges: modelData[0]
            z: 1002
            x: modelData[1] ? root.width - width : 0
            y: modelData[2] ? root.height - height : 0
            width: modelData[3] ? root.width : 5
            height: modelData[4] ? root.height : 5
            cursorShape: edges === 1 || edges === 8 ? Qt.SizeVerCursor : edges === 2 || edges === 4 ? Qt.SizeHorCursor
                         : edges === 10 ? Qt.SizeBDiagCursor : Qt.SizeFDiagCursor
            onPressed: windowControls.startResize(edges)
        }
    }

    // The one confirmation sheet: the confirmations of every page and the root's prompts (VPN
    // permission, approval), one at a time; closing one without an answer (the host resolved
    // it) answers nothing.
    ConfirmHost { }

    // Each tab's branch remembers where it was, for the dock, and keeps its page.
    Connections {
        target: shell
        function onLocationChanged() { windowControls.rememberLocation(); root.followBranch(); root.preparePageAhead() }
    }
    Component.onCompleted: { windowControls.rememberLocation(); root.followBranch() }
    // The toast stands above the sheets and dialogs (the overlay layer) and their barriers, so a
    // notice given while a modal sheet is open is not dimmed by it.
    Toast { id: toast; objectName: "toast"; parent: Overlay.overlay; z: 10000 }
    Connections {
        target: shell
        function onToast(text, kind) { toast.show(text, kind) }
    }
    // Notices of the UI event bus, as the account area's presenter decided them.
    Connections {
        target: typeof account !== "undefined" ? account : null
        function onToastRequested(text, kind, seconds) { toast.show(text, kind, seconds) }
    }
}
