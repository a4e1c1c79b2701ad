import QtQuick
import QtQuick.Window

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

    // narrow below 720 logical pixels, wide from 1120
    readonly property string sizeClass: width < 720 ? "narrow" : (width >= 1120 ? "wide" : "standard")
    readonly property bool showSidebar: shell.framed && (sizeClass === "standard" || (sizeClass === "wide" && !shell.sidebarHidden))

    Row {
        anchors.fill: parent
        DesktopSidebar {
            id: sidebar
            visible: root.showSidebar
            width: visible ? 230 : 0
            height: parent.height
        }
        Item {
            width: parent.width - sidebar.width
            height: parent.height
            Loader {
                id: pageLoader
                objectName: "pageLoader"
                anchors.fill: parent
                anchors.topMargin: (!root.showSidebar && (root.sizeClass === "narrow" || (shell.location !== "/home" && !shell.location.startsWith("/login")))) ? 32 : 0
                source: Pages.sourceFor(shell.page)
            }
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
    Shortcut { sequences: ["Ctrl+K", "Meta+K"]; enabled: shell.framed; autoRepeat: true; onActivated: root.searchIntent() }
    Shortcut {
        sequences: ["Ctrl+Return", "Ctrl+Enter", "Meta+Return", "Meta+Enter"]
        enabled: shell.framed; autoRepeat: true; onActivated: root.connectIntent()
    }

    Toast { id: toast; objectName: "toast" }
    Connections {
        target: shell
        function onToast(text, kind) { toast.show(text, kind) }
    }
}
