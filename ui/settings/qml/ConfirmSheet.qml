import QtQuick
import Tavo.Desktop 1.0
import "../kit"
import ".."

// The confirmation sheet's content: the sheet header, then (20 from the sides, 8 from the top,
// 20 from the bottom) the icon, the picture, the extra content, the title (with titleFirst: the
// title, then the icon, the picture and the extra content), the message, the primary button and the cancel button. The primary button asks the owner to confirm (`confirm(token)`); the
// owner answers `finish(token, error)` ("" for success). While a confirm runs the sheet cannot
// be closed and taps on it are absorbed; a failed confirm clears the busy state and keeps the
// sheet open. The keyboard focus starts on the cancel button, or on the primary button with
// focusOnConfirm (remote controls); Enter, Return or Space activates the focused button once,
// whatever the key repeat.
Item {
    id: root
    objectName: "confirmSheet"
    property string header: ""
    property string primaryLabel: ""
    property string title: ""
    property string icon: ""
    property string image: ""
    property Component extra: null
    property bool destructive: false
    property string cancelLabel: ""
    property bool showCancel: true
    property string message: ""
    property bool focusOnConfirm: false
    property bool inDialog: false
    // False for a plain yes/no question: the primary press answers at once (confirm(0)) and
    // the sheet never turns busy.
    property bool holdsBusy: true
    // An app dialog shows its title first, then its icon or picture.
    property bool titleFirst: false
    readonly property bool busy: state.busy
    readonly property bool checked: state.busy  // the object tree reads the busy state here
    signal confirm(int token)
    signal closeRequested()
    signal failed(string error)
    function finish(token, error) { state.finish(token, error || "") }
    function requestClose() { if (!state.busy) root.closeRequested() }
    function pressPrimary() {
        if (!root.holdsBusy) { if (!state.busy) root.confirm(0); return }
        state.pressPrimary()
    }
    // Puts the keyboard focus on its starting button.
    function takeFocus() { (root.focusOnConfirm || !root.showCancel ? primaryButton : cancelButton).forceActiveFocus() }
    implicitHeight: headerView.height + body.implicitHeight + 8 + 20

    ConfirmSheetState {
        id: state
        onConfirmRequested: function(token) { root.confirm(token) }
        onFailed: function(error) { root.failed(error) }
    }
    Component.onDestruction: state.shown = false
    Component {
        id: art
        Column {
            spacing: 12
            PlainText {
                objectName: "confirmSheetIcon"
                visible: root.icon !== ""
                text: root.icon
                font.pixelSize: 28
                color: root.destructive ? Theme.destructive : Qt.rgba(1, 1, 1, 0.6)
            }
            Image {
                objectName: "confirmSheetImage"
                visible: root.image !== ""
                anchors.horizontalCenter: parent.horizontalCenter
                width: 80; height: 80
                sourceSize: Qt.size(240, 240)
                source: root.image
            }
            Loader { width: parent.width; active: root.extra !== null; sourceComponent: root.extra }
        }
    }

    SheetHeader {
        id: headerView
        title: root.header
        inDialog: root.inDialog
        onCloseRequested: root.requestClose()
    }
    Flickable {
        anchors { top: headerView.bottom; left: parent.left; right: parent.right; bottom: parent.bottom }
        anchors { leftMargin: 20; rightMargin: 20; topMargin: 8; bottomMargin: 20 }
        contentHeight: body.implicitHeight
        clip: true
        Column {
            id: body
            width: parent.width
            spacing: 12
            // The icon (a glyph), the picture (centred) and the extra content: above the title, or
            // below it in an app dialog (titleFirst).
            Loader {
                width: parent.width
                active: !root.titleFirst
                visible: active && (root.icon !== "" || root.image !== "" || root.extra !== null)
                sourceComponent: art
            }
            PlainText {
                objectName: "confirmTitle"
                visible: root.title !== ""
                width: parent.width
                text: root.title
                font.pixelSize: 17
                wrapMode: Text.Wrap
                color: "white"
            }
            Loader {
                width: parent.width
                active: root.titleFirst
                visible: active && (root.icon !== "" || root.image !== "" || root.extra !== null)
                sourceComponent: art
            }
            PlainText {
                objectName: "confirmMessage"
                visible: root.message !== ""
                width: parent.width
                text: root.message
                font.pixelSize: 14
                wrapMode: Text.Wrap
                color: Theme.secondaryText
            }
            Column {
                width: parent.width
                spacing: 10
                CapsuleButton {
                    id: primaryButton
                    objectName: "confirmAccept"
                    width: parent.width
                    label: root.primaryLabel
                    style: root.destructive ? "destructive" : "primary"
                    size: "large"
                    loading: state.busy
                    onPressed: root.pressPrimary()
                }
                CapsuleButton {
                    id: cancelButton
                    objectName: "confirmCancel"
                    visible: root.showCancel
                    width: parent.width
                    label: root.cancelLabel !== "" ? root.cancelLabel : (shell.revision >= 0 ? shell.tr("cancel") : "")
                    style: "secondary"
                    size: "large"
                    hasAction: !state.busy
                    onPressed: root.requestClose()
                }
            }
        }
    }
    // While busy every tap on the sheet is absorbed and the back action does nothing.
    MouseArea {
        anchors.fill: parent
        visible: state.busy
        z: 10
        acceptedButtons: Qt.AllButtons
        preventStealing: true
        onWheel: function(w) { w.accepted = true }
    }
    Shortcut { sequence: "Escape"; enabled: root.visible; onActivated: root.requestClose() }
}
