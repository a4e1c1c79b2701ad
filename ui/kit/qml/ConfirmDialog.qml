import QtQuick
import QtQuick.Controls
import ".."

// The confirmation asked before destructive or important actions: a title, an optional
// message and "cancel" beside the confirm button (drawn destructive when asked). `ask()` opens
// it; `answered(true)` follows the confirm button only: "cancel", Escape or a click outside
// give false. The focus starts on "cancel", or on the confirm button with focusOnConfirm
// (remote controls).
Popup {
    id: dialog
    property string title: ""
    property string message: ""
    property string confirmLabel: ""
    property bool destructive: false
    property bool focusOnConfirm: false
    property bool confirmed: false
    signal answered(bool confirmed)

    function ask() {
        confirmed = false
        open()
    }
    parent: Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(400, (parent ? parent.width : 400) - 48)
    x: ((parent ? parent.width : width) - width) / 2
    y: ((parent ? parent.height : height) - height) / 2
    padding: 24
    onOpened: (focusOnConfirm ? confirmButton : cancelButton).forceActiveFocus()
    onClosed: answered(confirmed)
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
    background: Rectangle { radius: 18; color: Theme.cardSurface }

    contentItem: Column {
        spacing: 12
        KitText {
            objectName: "confirmTitle"
            width: parent.width
            text: dialog.title
            textStyle: ({ size: 18, weight: Font.DemiBold, lineHeight: 1.3, spacing: 0 })
            color: "white"
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            maximumLineCount: 3
        }
        KitText {
            objectName: "confirmMessage"
            visible: dialog.message !== ""
            width: parent.width
            text: dialog.message
            textStyle: KitStyles.rowDetail
            color: Theme.secondaryText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            maximumLineCount: 8
        }
        Item { width: 1; height: 4 }
        Row {
            spacing: 12
            width: parent.width
            CapsuleButton {
                id: cancelButton
                objectName: "confirmCancel"
                width: (parent.width - 12) / 2
                label: shell.tr("cancel")
                style: "secondary"
                size: "card"
                activeFocusOnTab: true
                Keys.onReturnPressed: dialog.close()
                onPressed: dialog.close()
            }
            CapsuleButton {
                id: confirmButton
                objectName: "confirmAccept"
                width: (parent.width - 12) / 2
                label: dialog.confirmLabel
                style: dialog.destructive ? "destructive" : "primary"
                size: "card"
                activeFocusOnTab: true
                Keys.onReturnPressed: { dialog.confirmed = true; dialog.close() }
                onPressed: { dialog.confirmed = true; dialog.close() }
            }
        }
    }
}
