import QtQuick
import ".."
import "../kit"

// The code step of the e-mail sign-in: the six digits (checked as soon as the sixth is typed),
// the countdown before another code may be asked for, and the reason a code was refused.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "EmailCodePage"
    color: Theme.pageSurface
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    Component.onCompleted: { account.openCodeStep(); codeField.inputItem.forceActiveFocus() }
    Connections {
        target: account
        function onFocusEmailCode() { codeField.text = ""; codeField.inputItem.forceActiveFocus() }
    }

    PageTopBar {
        id: bar
        width: parent.width
        title: page.t("email_sign_in")
        onBack: shell.go("/login/email/1")
    }
    Column {
        width: Math.min(420, page.width - 48)
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: bar.bottom
        anchors.topMargin: 48
        spacing: 14
        KitText {
            objectName: "pageTitle"
            width: parent.width
            text: page.t("enter_code", {"length": "6"})
            textStyle: ({ size: 24, weight: Font.DemiBold, lineHeight: 1.3, spacing: 0 })
            color: "white"
        }
        KitText {
            objectName: "codeSentTo"
            visible: account.emailCodeSent
            width: parent.width
            wrapMode: Text.Wrap
            text: page.t("verification_code_sent", {"email": account.signInEmail})
            color: Theme.secondaryText
        }
        DarkTextInput {
            id: codeField
            objectName: "emailCodeField"
            width: parent.width
            hint: "••••••"
            maxLength: 6
            enabled: !account.emailVerifying
            inputMethodHints: Qt.ImhDigitsOnly
            inputItem.validator: RegularExpressionValidator { regularExpression: /[0-9]{0,6}/ }
            inputItem.horizontalAlignment: TextInput.AlignHCenter
            inputItem.font.pixelSize: 24
            onEdited: function(text) { if (text.length === 6) account.submitEmailCode(text) }
        }
        KitText {
            objectName: "emailCodeError"
            width: parent.width
            wrapMode: Text.Wrap
            text: account.emailErrorText
            color: Theme.destructive
        }
        PressableTextButton {
            objectName: "emailResendCode"
            visible: account.emailCountdown < 1
            enabled: !account.emailVerifying
            label: page.t("resend_code")
            onTapped: account.resendEmailCode()
        }
        KitText {
            objectName: "emailResendIn"
            visible: account.emailCountdown >= 1
            text: page.t("resend_in") + " 00:" + (account.emailCountdown < 10 ? "0" : "") + account.emailCountdown
            color: Theme.secondaryText
        }
    }
    AccountExistsSheet { }
}
