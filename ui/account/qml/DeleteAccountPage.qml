import QtQuick
import ".."
import "../kit"

// The account deletion page (phones and desktops): introduction, e-mailed code, final
// confirmation. The steps and the requests are the account bridge's; the page only shows them.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "DeleteAccountPage"
    color: Theme.pageSurface
    readonly property int step: account.deletionStep
    readonly property bool codeSent: account.deletionHasChallenge
    readonly property string accountEmail: account.email
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    // Leaving goes back to the page it was shown over (the settings when it was opened on its own).
    function leave() { if (!shell.pop()) shell.go("/setting") }
    function stepBack() { if (account.deletionStepBack()) page.leave() }
    Component.onCompleted: account.openDeletion()
    Component.onDestruction: account.closeDeletion()
    Connections {
        target: account
        function onFocusDeletionCode() { codeField.inputItem.forceActiveFocus() }
    }

    PageTopBar {
        id: bar
        objectName: "deleteAccountTopBar"
        width: parent.width
        title: page.t("delete_my_account")
        onBack: page.stepBack()
    }
    Flickable {
        id: bodyFlick
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        contentHeight: body.height
        clip: true
        ConstrainedPageBody {
            id: body
            // 560 of content at most.
            maxWidth: 608
            padding: 24
            width: bodyFlick.width
            height: Math.max(bodyFlick.height, implicitHeight)
            Column {
                id: column
                width: parent.width
                spacing: 16
                KitText {
                    objectName: "deleteStepIcon"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: page.step === 1 ? "✉" : "⊖"
                    color: page.step === 2 ? Theme.destructive : "white"
                    font.pixelSize: 44
                }
                KitText {
                    objectName: "deleteStepTitle"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: page.t(page.step === 0 ? "delete_my_account" : page.step === 1 ? "delete_email_title" : "delete_final_title")
                    textStyle: ({ size: 22, weight: Font.DemiBold, lineHeight: 1.3, spacing: 0 })
                    color: "white"
                    wrapMode: Text.Wrap
                }
                KitText {
                    objectName: "deleteStepExplainer"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: page.t(page.step === 0 ? "delete_account_description1" : page.step === 1 ? "delete_email_explainer" : "delete_final_explainer")
                    color: Theme.secondaryText
                    wrapMode: Text.Wrap
                    maximumLineCount: 6
                }
                // The label at the reading edge, the address in the rest of the row towards the
                // far end: a long address (or the missing-address text on a phone) wraps
                // onto a second line instead of running over the label.
                Rectangle {
                    width: parent.width
                    height: Math.max(52, accountEmail.height + 24)
                    radius: 12
                    color: Theme.groupSurface
                    KitText {
                        id: emailLabel
                        anchors.left: parent.left; anchors.leftMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        text: page.t("email_address")
                        color: Theme.secondaryText
                    }
                    KitText {
                        id: accountEmail
                        objectName: "deleteAccountEmail"
                        anchors.left: emailLabel.right; anchors.leftMargin: 12
                        anchors.right: parent.right; anchors.rightMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        horizontalAlignment: Text.AlignRight
                        text: page.accountEmail !== "" ? page.accountEmail : page.t("delete_email_missing")
                        color: "white"
                        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                        maximumLineCount: 2
                        elide: Text.ElideRight
                    }
                }
                Column {
                    visible: page.step === 1
                    width: parent.width
                    spacing: 8
                    KitText { text: page.t("delete_email_code"); color: Theme.secondaryText }
                    DarkTextInput {
                        id: codeField
                        objectName: "deleteCodeField"
                        width: parent.width
                        hint: "••••••"
                        maxLength: 6
                        enabled: page.codeSent && !account.deletionBusy
                        inputMethodHints: Qt.ImhDigitsOnly
                        inputItem.validator: RegularExpressionValidator { regularExpression: /[0-9]{0,6}/ }
                        inputItem.horizontalAlignment: TextInput.AlignHCenter
                        inputItem.font.pixelSize: 24
                        text: account.deletionCode
                        onEdited: function(text) { account.setDeletionCode(text) }
                    }
                    KitText {
                        objectName: "deleteInvalidCode"
                        visible: page.codeSent && account.deletionCodeError
                        text: account.deletionCodeError ? page.t("invalid_code") : ""
                        color: Theme.destructive
                    }
                    KitText {
                        visible: page.codeSent
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: page.t("verification_code_sent", {"email": page.accountEmail})
                        color: Theme.secondaryText
                    }
                    PressableTextButton {
                        objectName: "deleteResendCode"
                        visible: page.codeSent && account.deletionCountdown < 1
                        enabled: !account.deletionBusy
                        label: page.t("resend_code")
                        onTapped: account.requestDeletionCode()
                    }
                    KitText {
                        objectName: "deleteResendIn"
                        visible: page.codeSent && account.deletionCountdown >= 1
                        text: page.t("resend_in") + " 00:" + (account.deletionCountdown < 10 ? "0" : "") + account.deletionCountdown
                        color: Theme.secondaryText
                    }
                    KitText {
                        visible: page.codeSent && account.deletionCountdown <= 20
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: page.t("no_code_check_spam")
                        color: Theme.tertiaryText
                    }
                }
                Item { width: 1; height: 8 }
                CapsuleButton {
                    objectName: "deletePrimary"
                    width: parent.width
                    style: page.step === 2 ? "destructive" : "primary"
                    loading: account.deletionBusy
                    label: page.t(page.step === 0 ? "delete_email_title" : page.step === 1 ? (page.codeSent ? "continue" : "delete_email_send") : "delete_final_action")
                    hasAction: page.step === 0 ? account.canStartDeletion
                        : page.step === 1 ? (page.codeSent ? account.canVerifyDeletionCode : account.canRequestDeletionCode)
                        : account.canConfirmDeletion
                    onPressed: {
                        if (page.step === 0) account.startDeletion()
                        else if (page.step === 1 && !page.codeSent) account.requestDeletionCode()
                        else if (page.step === 1) account.verifyDeletionCode()
                        else account.confirmDeletion()
                    }
                }
                PressableTextButton {
                    objectName: "deleteCancel"
                    anchors.horizontalCenter: parent.horizontalCenter
                    enabled: !account.deletionBusy
                    label: page.t("cancel")
                    onTapped: page.leave()
                }
            }
        }
    }
}
