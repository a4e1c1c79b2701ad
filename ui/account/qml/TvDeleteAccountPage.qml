import QtQuick
import ".."
import "../kit"

// The account deletion page of the TV layout: the same three steps driven by the remote's
// arrows, OK and back; a six-cell code entry that verifies by itself at the sixth digit.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "TvDeleteAccountPage"
    color: Theme.pageSurface
    readonly property int step: account.deletionStep
    readonly property bool codeSent: account.deletionHasChallenge
    readonly property string accountEmail: account.email
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    // Leaving goes back to the page it was shown over (the settings when it was opened on its own).
    function leave() { if (!shell.pop()) shell.go("/setting") }
    function stepBack() { if (account.deletionStepBack()) page.leave() }
    // Focus follows the step: the code entry once a code was sent, else the primary button.
    property string handledFocus: ""
    function placeFocus() {
        const key = page.step + "/" + page.codeSent
        if (key === handledFocus) return
        handledFocus = key
        Qt.callLater(function() {
            if (page.step === 1 && page.codeSent) codeInput.forceActiveFocus()
            else primary.forceActiveFocus()
        })
    }
    onStepChanged: placeFocus()
    onCodeSentChanged: placeFocus()
    Component.onCompleted: { account.openDeletion(); placeFocus() }
    Component.onDestruction: account.closeDeletion()
    Connections {
        target: account
        function onFocusDeletionCode() { codeInput.forceActiveFocus() }
    }
    Keys.onBackPressed: page.stepBack()
    Keys.onEscapePressed: page.stepBack()

    Column {
        id: column
        width: Math.min(560, page.width - 96)
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.verticalCenter: parent.verticalCenter
        anchors.verticalCenterOffset: -40
        spacing: 18
        KitText {
            anchors.horizontalCenter: parent.horizontalCenter
            text: page.step === 1 ? "✉" : "⊖"
            color: page.step === 2 ? Theme.destructive : "white"
            font.pixelSize: 56
        }
        KitText {
            objectName: "deleteStepTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: page.t(page.step === 0 ? "delete_my_account" : page.step === 1 ? "delete_email_title" : "delete_final_title")
            textStyle: ({ size: 28, weight: Font.DemiBold, lineHeight: 1.3, spacing: 0 })
            color: "white"
            wrapMode: Text.Wrap
        }
        KitText {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: page.t(page.step === 0 ? "delete_account_description1" : page.step === 1 ? "delete_email_explainer" : "delete_final_explainer")
            color: Theme.secondaryText
            wrapMode: Text.Wrap
            maximumLineCount: 6
        }
        KitText {
            objectName: "deleteAccountEmail"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: page.t("email") + ": " + (page.accountEmail !== "" ? page.accountEmail : page.t("delete_email_missing"))
            color: "white"
        }
        Column {
            visible: page.step === 1 && page.codeSent
            width: parent.width
            spacing: 10
            CodeCellEntry {
                id: codeInput
                inputName: "tvDeleteCodeInput"
                anchors.horizontalCenter: parent.horizontalCenter
                gap: 8
                fillRow: true
                code: account.deletionCode
                onEdited: function(text) { account.setDeletionCode(text) }
                onCompleted: function(text) { account.verifyDeletionCode() }
                onSubmitted: function(text) { if (text.length === 6) account.verifyDeletionCode() }
                onKeyPressed: function(e) {
                    if (e.key === Qt.Key_Down) { e.accepted = true; primary.forceActiveFocus() }
                }
                cell: Rectangle {
                    objectName: "tvDeleteCodeCell"
                    width: 56; height: 68; radius: 10
                    color: Theme.darkGrey
                    border.width: account.deletionCodeError || (codeInput.entryFocused && index === codeInput.code.length) ? 2 : 0
                    border.color: account.deletionCodeError ? Theme.destructive : "white"
                    KitText {
                        anchors.centerIn: parent
                        text: codeInput.code.length > index ? codeInput.code.charAt(index) : ""
                        color: "white"
                        font.pixelSize: 30
                    }
                }
            }
            KitText {
                objectName: "deleteInvalidCode"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: account.deletionCodeError ? page.t("invalid_code") : " "
                color: Theme.destructive
            }
            KitText {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: page.t("verification_code_sent", {"email": page.accountEmail})
                color: Theme.secondaryText
            }
            TavoButton {
                objectName: "deleteResendCode"
                visible: account.deletionCountdown < 1
                anchors.horizontalCenter: parent.horizontalCenter
                label: page.t("resend_code")
                onActivated: account.requestDeletionCode()
            }
            Rectangle {
                visible: account.deletionCountdown >= 1
                anchors.horizontalCenter: parent.horizontalCenter
                width: resendIn.implicitWidth + 32; height: 36; radius: 18
                color: Theme.darkGrey
                KitText {
                    id: resendIn
                    objectName: "deleteResendIn"
                    anchors.centerIn: parent
                    text: page.t("resend_in") + " " + account.deletionCountdown + "s"
                    color: Theme.secondaryText
                }
            }
            KitText {
                visible: account.deletionCountdown <= 20
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: page.t("no_code_check_spam")
                color: Theme.tertiaryText
            }
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 16
            TavoButton {
                id: primary
                objectName: "deletePrimary"
                buttonHeight: 44
                minWidth: 168
                kind: page.step === 2 ? "danger" : "primary"
                label: (account.deletionBusy ? "… " : "") + page.t(page.step === 0 ? "delete_email_title" : page.step === 1 ? (page.codeSent ? "continue" : "delete_email_send") : "delete_final_action")
                onActivated: {
                    if (page.step === 0) account.startDeletion()
                    else if (page.step === 1 && !page.codeSent) account.requestDeletionCode()
                    else if (page.step === 1) account.verifyDeletionCode()
                    else account.confirmDeletion()
                }
                KeyNavigation.right: cancelButton
                KeyNavigation.up: page.step === 1 && page.codeSent ? codeInput : null
            }
            TavoButton {
                id: cancelButton
                objectName: "deleteCancel"
                buttonHeight: 44
                label: page.t("cancel")
                onActivated: if (!account.deletionBusy) page.leave()
                KeyNavigation.left: primary
            }
        }
    }
    Row {
        objectName: "tvKeyHints"
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 40
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 32
        Repeater {
            model: [["▲▼◀▶", "tv_hint_move"], ["OK", "tv_hint_select"], ["⟵", "tv_hint_back"]]
            Row {
                spacing: 8
                ShortcutKeyCap { text: modelData[0] }
                KitText { text: page.t(modelData[1]); color: Theme.secondaryText; anchors.verticalCenter: parent.verticalCenter }
            }
        }
    }
}
