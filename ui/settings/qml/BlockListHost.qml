import QtQuick
import "../kit"
import ".."

// The block list of the current location as an adaptive sheet, for the page that holds it:
// open() asks the "blockList" object for it (a signed-in user only; "/login" otherwise) and this
// host shows the sheet that it asked for. Unblocking asks the app's confirmation sheet first.
Item {
    id: host
    width: 0
    height: 0
    property bool requested: false
    function open() {
        requested = true
        appLibrary.ensureCatalogue()  // the rows' icons
        blockList.open()
        if (!blockList.shown) requested = false
    }
    Component.onDestruction: if (requested) blockList.close()

    AdaptiveSheet {
        id: blockSheet
        objectName: "blockListSheet"
        uiVariant: shell.layout
        desktopSidebarHidden: shell.sidebarHidden
        onClosedWith: {
            if (!host.requested) return
            host.requested = false
            blockList.close()
        }
        content: Component {
            BlockListSheet {
                entries: blockList.entries
                icons: appLibrary.catalogIcons
                loading: blockList.loading
                failed: blockList.failed
                onRetry: blockList.retry()
                onUnblock: function(name) { unblockConfirm.askFor(name) }
                onCloseRequested: blockSheet.closeWith(undefined)
            }
        }
    }
    Connections {
        target: blockList
        function onChanged() {
            if (!host.requested) return
            if (blockList.shown && !blockSheet.opened) blockSheet.show()
            else if (!blockList.shown && blockSheet.opened) blockSheet.closeWith(undefined)
        }
    }
    ConfirmDialog {
        id: unblockConfirm
        objectName: "unblockConfirm"
        property string app: ""
        icon: "\u21A9"
        function askFor(name) {
            app = name
            title = shell.tr("home_app_unblock_title_location", { app: name })
            message = shell.tr(blockList.questionKey(), { app: name })
            confirmLabel = shell.tr("home_app_unblock_location")
            ask()
        }
        onAnswered: function(ok) { if (ok) blockList.unblock(app) }
    }
}
