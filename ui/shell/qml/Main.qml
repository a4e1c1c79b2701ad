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

    Toast { id: toast; objectName: "toast" }
    Connections {
        target: shell
        function onToast(text, kind) { toast.show(text, kind) }
    }
}
