import QtQuick

// The confirmation asked before destructive or important actions: a title, an optional message
// and "cancel" beside the confirm button (drawn destructive when asked). `ask()` hands it to the
// app's one confirmation sheet at the root (`prompts`), which shows the confirmations of every
// page one at a time; `answered(true)` follows the confirm button only: "cancel", Escape, a
// click outside or the page going away give false, and so does asking without a root view.
// The focus starts on "cancel", or on the confirm button with focusOnConfirm (remote controls).
QtObject {
    id: dialog
    property string title: ""
    property string message: ""
    property string confirmLabel: ""
    property string icon: ""
    property string image: ""
    property string cancelLabel: ""
    property bool showCancel: true
    property bool destructive: false
    property bool focusOnConfirm: false
    // The id of the confirmation waiting for its answer, 0 for none.
    property int pendingId: 0
    signal answered(bool confirmed)

    readonly property var broker: typeof prompts !== "undefined" ? prompts : null
    function ask() {
        if (pendingId !== 0) return
        const id = broker ? broker.ask({ title: title, message: message, confirmLabel: confirmLabel, icon: icon,
                                         image: image, cancelLabel: cancelLabel, showCancel: showCancel,
                                         destructive: destructive, focusOnConfirm: focusOnConfirm }) : 0
        if (id === 0) { answered(false); return }
        pendingId = id
    }
    property Connections link: Connections {
        target: dialog.broker
        function onAnswered(id, ok) {
            if (id === 0 || id !== dialog.pendingId) return
            dialog.pendingId = 0
            dialog.answered(ok)
        }
    }
    Component.onDestruction: {
        const id = pendingId
        pendingId = 0
        if (id !== 0 && broker) broker.withdraw(id)
    }
}
