import QtQuick
import QtQuick.Controls
import "../kit"
import ".."

// The app's one confirmation sheet. Every confirmation reaches it through `prompts`, one at a
// time in arrival order: the pages' own (ConfirmDialog: sign-out, the debug tools' wipe and log
// actions, an invite code), the app dialogs (kind "action") and the root's VPN-configuration and
// approval prompts. It shows as a centred dialog in wide desktop windows and as a bottom sheet
// otherwise. The primary button answers true; cancel, Escape, the close button or a click outside
// answer false; a prompt the host resolved or whose page went away is closed without an answer.
// An app dialog's primary button runs its action instead: the sheet stays open and busy (nothing
// closes it) until the action ends; the action closes it, or leaves it open for another try.
AdaptiveSheet {
    id: host
    objectName: "confirmHost"
    property int dialogId: 0
    property string kind: ""
    property string title: ""
    property string message: ""
    property string confirmLabel: ""
    property string icon: ""
    property string image: ""
    property string cancelLabel: ""
    property bool showCancel: true
    property bool destructive: false
    property bool focusOnConfirm: false
    property bool confirmed: false
    property bool busy: false
    signal actionEnded()
    closePolicy: busy ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)
    uiVariant: shell.layout
    desktopSidebarHidden: shell.sidebarHidden

    function present(id, kind, title, message, confirmLabel, destructive, focusConfirm, icon, image, cancelLabel,
                     showCancel) {
        host.dialogId = id
        host.kind = kind
        host.title = title
        host.message = message
        host.confirmLabel = confirmLabel
        host.destructive = destructive
        host.focusOnConfirm = focusConfirm
        host.icon = icon || ""
        host.image = image || ""
        host.cancelLabel = cancelLabel || ""
        host.showCancel = showCancel !== false
        host.confirmed = false
        host.show()
    }
    // The answer goes once the sheet has finished closing: the next question may open it again.
    onClosedWith: function() {
        const id = host.dialogId
        const ok = host.confirmed
        host.dialogId = 0
        if (id !== 0 && typeof prompts !== "undefined") Qt.callLater(function() { prompts.answer(id, ok) })
    }

    content: Component {
        ConfirmSheet {
            id: sheet
            property var adaptiveScope: null
            inDialog: adaptiveScope !== null
            title: host.title
            message: host.message
            primaryLabel: host.confirmLabel
            icon: host.icon
            image: host.image
            cancelLabel: host.cancelLabel
            showCancel: host.showCancel
            destructive: host.destructive
            focusOnConfirm: host.focusOnConfirm
            holdsBusy: host.kind === "action"
            titleFirst: host.kind === "action"
            onBusyChanged: host.busy = busy
            Component.onDestruction: host.busy = false
            property int token: 0
            onConfirm: function(token) {
                if (host.kind === "action") {
                    sheet.token = token
                    prompts.confirmAction(host.dialogId)
                    return
                }
                host.confirmed = true
                host.close()
            }
            onCloseRequested: host.close()
            Connections {
                target: host
                function onOpened() { sheet.takeFocus() }
                function onActionEnded() { sheet.finish(sheet.token, "") }
            }
        }
    }

    Connections {
        target: typeof prompts !== "undefined" ? prompts : null
        function onShowDialog(id, kind, title, message, confirmLabel, destructive, focusConfirm, icon, image, cancelLabel,
                              showCancel) {
            host.present(id, kind, title, message, confirmLabel, destructive, focusConfirm, icon, image, cancelLabel,
                         showCancel)
        }
        function onCloseDialog() {
            // An app dialog its action closed: the sheet is no longer busy for the next one.
            host.actionEnded()
            host.dialogId = 0
            host.busy = false
            host.close()
        }
        function onActionEnded(id) { if (id === host.dialogId) host.actionEnded() }
    }
}
