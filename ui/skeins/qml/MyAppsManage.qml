import QtQuick
import "../kit"
import "../settings"
import ".."

// What the my-apps manage button leads to: the manage menu, then the batch edit sheet, the block
// list of the current location, or the app dialog that clears the list (opened by appLibrary in
// the root's confirmation sheet). open() shows the menu.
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

    Connections {
        target: appLibrary
        function onBatchRequested() { batchSheet.show() }
        function onBatchCloseRequested() { batchSheet.closeWith(undefined) }
        function onBlockListRequested() { blockListHost.open() }
    }
}
