import QtQuick
import ".."

// The root view's dialog: a title, a message, cancel and a confirm button (red when the
// action destroys something), over a dimmed window. One at a time; Escape or a tap outside
// cancels, Return confirms.
FocusScope {
    id: dialog
    objectName: "appDialog"
    anchors.fill: parent
    visible: dialogId !== 0
    property int dialogId: 0
    property string kind: ""
    property string title: ""
    property string message: ""
    property string confirmLabel: ""
    property bool destructive: false
    property bool focusConfirm: false
    signal answered(int id, bool confirmed)

    function open(id, k, t, m, c, d, f) {
        dialogId = id; kind = k; title = t; message = m; confirmLabel = c; destructive = d; focusConfirm = f
        forceActiveFocus()
        if (f) confirmButton.forceActiveFocus(); else cancelButton.forceActiveFocus()
    }
    function finish(ok) {
        const id = dialogId
        if (id === 0) return
        dialogId = 0
        answered(id, ok)
    }
    function close() { dialogId = 0 }

    Keys.onEscapePressed: finish(false)
    Keys.onReturnPressed: finish(true)
    Rectangle {
        anchors.fill: parent
        color: "#99000000"
        MouseArea { anchors.fill: parent; onClicked: dialog.finish(false); onWheel: function(w) { w.accepted = true } }
    }
    Rectangle {
        objectName: "appDialogCard"
        width: Math.min(360, parent.width - 48)
        height: body.height + 40
        anchors.centerIn: parent
        radius: 16
        color: Theme.cardSurface
        MouseArea { anchors.fill: parent }  // taps on the card stay on it
        Column {
            id: body
            x: 20; y: 20
            width: parent.width - 40
            spacing: 12
            PlainText {
                objectName: "appDialogTitle"
                width: parent.width
                font.pixelSize: 17
                font.bold: true
                horizontalAlignment: Text.AlignHCenter
                text: dialog.title
            }
            PlainText {
                objectName: "appDialogMessage"
                width: parent.width
                color: Theme.secondaryText
                horizontalAlignment: Text.AlignHCenter
                text: dialog.message
            }
            Item { width: 1; height: 4 }
            Row {
                spacing: 10
                anchors.horizontalCenter: parent.horizontalCenter
                Rectangle {
                    id: cancelButton
                    objectName: "appDialogCancel"
                    readonly property string label: shell.revision >= 0 ? shell.tr("cancel") : ""
                    width: (body.width - 10) / 2; height: 40; radius: 10
                    color: Theme.fill
                    border.width: activeFocus ? 2 : 0
                    border.color: Theme.accent
                    Keys.onReturnPressed: dialog.finish(false)
                    PlainText { anchors.centerIn: parent; text: parent.label }
                    MouseArea { anchors.fill: parent; onClicked: dialog.finish(false) }
                }
                Rectangle {
                    id: confirmButton
                    objectName: "appDialogConfirm"
                    readonly property string label: dialog.confirmLabel
                    width: (body.width - 10) / 2; height: 40; radius: 10
                    color: dialog.destructive ? Theme.destructive : Theme.accent
                    border.width: activeFocus ? 2 : 0
                    border.color: Theme.text
                    Keys.onReturnPressed: dialog.finish(true)
                    PlainText { anchors.centerIn: parent; text: parent.label; font.bold: true }
                    MouseArea { anchors.fill: parent; onClicked: dialog.finish(true) }
                }
            }
        }
    }
}
