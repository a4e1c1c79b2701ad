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
        function onFocusEmailCode() { codeField.code = ""; codeField.inputItem.forceActiveFocus() }
    }

    PageTopBar {
        id: bar
        width: parent.width
        onBack: { codeField.code = ""; account.leaveCodeStep() }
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
        CodeCellEntry {
            id: codeField
            inputName: "emailCodeField"
            anchors.horizontalCenter: parent.horizontalCenter
            enabled: !account.emailVerifying
            autofocus: true
            onCompleted: function(text) { account.submitEmailCode(text) }
            cell: Rectangle {
                objectName: "emailCodeCell"
                width: 48; height: 58; radius: 10
                color: Theme.darkGrey
                border.width: account.emailErrorText !== "" || (codeField.entryFocused && index === codeField.code.length) ? 2 : 0
                border.color: account.emailErrorText !== "" ? Theme.destructive : "white"
                KitText {
                    anchors.centerIn: parent
                    text: codeField.code.length > index ? codeField.code.charAt(index) : ""
                    color: "white"
                    font.pixelSize: 26
                }
            }
            onEdited: function(text) { codeField.code = text }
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
        // From the tenth second after a request on: where to look for a code that did not come.
        KitText {
            objectName: "emailSpamTip"
            width: parent.width
            wrapMode: Text.Wrap
            opacity: account.emailCodeSent && account.emailCountdown >= 0 && account.emailCountdown <= 20 ? 1 : 0
            visible: opacity > 0
            Behavior on opacity { NumberAnimation { duration: shell.reduceMotion ? 0 : 200 } }
            text: page.t("no_code_check_spam")
            color: Theme.secondaryText
        }
    }
    AccountExistsSheet { }
}
