import QtQuick
import "../kit"
import "../settings"
import ".."

// What the my-apps manage button leads to: the manage menu, then the batch edit sheet, the block
// list of the current location, or the confirmation that clears the list. open() shows the menu.
Item {
    id: host
    width: 0
    height: 0
    visible: false
    function open() { menuSheet.show() }

    AdaptiveSheet {
        id: menuSheet
        objectName: "manageMenuSheet"
        uiVariant: shell.layout
        desktopSidebarHidden: shell.sidebarHidden
        // The chosen entry acts once the menu has closed.
        onClosedWith: function(value) { if (value !== undefined) Qt.callLater(appLibrary.manageChose, value) }
        content: Component {
            ManageMenuSheet {
                onChosen: function(value) { menuSheet.closeWith(value) }
                onCloseRequested: menuSheet.closeWith(undefined)
            }
        }
    }

    AdaptiveSheet {
        id: batchSheet
        objectName: "batchSheet"
        uiVariant: shell.layout
        desktopSidebarHidden: shell.sidebarHidden
        onClosedWith: appLibrary.batchClosed()
        content: Component {
            AppBatchEditSheet { onCloseRequested: batchSheet.closeWith(undefined) }
        }
    }

    BlockListHost { id: blockListHost }

    ConfirmDialog {
        id: clearConfirm
        destructive: true
        onAnswered: function(ok) { if (ok) appLibrary.clearConfirmed() }
    }
    ConfirmDialog {
        id: batchConfirm
        onAnswered: function(ok) { appLibrary.batchAnswered(ok) }
    }

    Connections {
        target: appLibrary
        function onBatchRequested() { batchSheet.show() }
        function onBatchCloseRequested() { batchSheet.closeWith(undefined) }
        function onBlockListRequested() { blockListHost.open() }
        function onClearConfirmRequested(title, message, confirmLabel) {
            clearConfirm.title = title
            clearConfirm.message = message
            clearConfirm.confirmLabel = confirmLabel
            clearConfirm.ask()
        }
        function onBatchConfirmRequested(title, message, confirmLabel, destructive) {
            batchConfirm.title = title
            batchConfirm.message = message
            batchConfirm.confirmLabel = confirmLabel
            batchConfirm.destructive = destructive
            batchConfirm.ask()
        }
    }
}
