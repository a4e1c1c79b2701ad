import QtQuick
import QtQuick.Controls
import ".."
import "../kit"

// The invite-code sheet: a friend's code (a pasted share link becomes its code), the status
// line under the field, "confirm" for six characters in an open window (its app dialog, in the
// root's confirmation sheet, submits the code) and "maybe_later". It opens while
// invite.codeSheetOpen and closes itself after a submission.
Item {
    id: host
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    Connections {
        target: invite
        function onSheetChanged() {
            if (invite.codeSheetOpen && !sheet.opened) sheet.show()
            if (!invite.codeSheetOpen && sheet.opened) sheet.close()
        }
    }
    AdaptiveSheet {
        id: sheet
        objectName: "inviteCodeSheet"
        desktopSidebarHidden: shell.sidebarHidden
        uiVariant: shell.layout
        onClosedWith: function(v) { invite.closeCodeSheet() }
        content: Component {
            Column {
                id: body
                property var adaptiveScope: null
                width: parent ? parent.width : 400
                spacing: 12
                topPadding: 24
                bottomPadding: 24
                SheetHeader {
                    width: parent.width
                    title: host.t("invite_code")
                    inDialog: body.adaptiveScope !== null
                    onCloseRequested: sheet.closeWith(undefined)
                }
                DarkTextInput {
                    id: field
                    objectName: "inviteCodeField"
                    x: 24; width: parent.width - 48
                    hint: host.t("submit_invitation")
                    text: invite.codeText
                    onEdited: function(text) {
                        const v = invite.editCode(text)
                        if (v !== field.text) field.text = v
                        field.inputItem.cursorPosition = field.text.length
                    }
                    Component.onCompleted: {
                        inputItem.font.pixelSize = 17
                        inputItem.forceActiveFocus()
                    }
                }
                KitText {
                    objectName: "inviteCodeStatus"
                    x: 24; width: parent.width - 48
                    visible: text !== ""
                    text: shell.revision >= 0 ? invite.codeStatus : ""
                    font.pixelSize: 14
                    color: invite.codeStatusError ? Theme.destructive : Theme.secondaryText
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                }
                CapsuleButton {
                    objectName: "inviteCodeConfirm"
                    x: 24; width: parent.width - 48
                    label: host.t("confirm")
                    hasAction: invite.codeConfirmEnabled
                    onPressed: invite.confirmCode()
                }
                PressableTextButton {
                    objectName: "inviteCodeLater"
                    x: 24; width: parent.width - 48
                    height: 48
                    label: host.t("maybe_later")
                    onTapped: sheet.closeWith(undefined)
                }
            }
        }
    }
}
