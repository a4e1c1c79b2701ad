import QtQuick
import ".."
import "../kit"

// The code step of the e-mail sign-in: the six digits (checked as soon as the sixth is typed),
// the countdown before another code may be asked for, the reason a code was refused, and from
// the tenth second after a request on where to look for a code that did not come (with the
// delay tip for the webmails whose mail comes late). Desktop windows 720 wide or more show it in
// the sign-in card beside the product's panel; every other window full-page, at most 440 wide.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "EmailCodePage"
    color: desktopFrame ? "black" : Theme.pageSurface
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    readonly property bool desktopFrame: shell.layout === "desktop" && width >= 720
    property string code: ""
    signal focusCode()
    Component.onCompleted: { account.openCodeStep(); page.focusCode() }
    Connections {
        target: account
        function onFocusEmailCode() { page.code = ""; page.focusCode() }
    }
    function back() { page.code = ""; account.leaveCodeStep() }

    Component {
        id: body
        Column {
            spacing: 14
            KitText {
                objectName: "pageTitle"
                width: parent.width
                wrapMode: Text.Wrap
                maximumLineCount: 3
                text: page.t("enter_code", {"length": "6"})
                textStyle: ({ size: 24, weight: Font.DemiBold, lineHeight: 1.3, spacing: 0 })
                color: "white"
            }
            KitText {
                objectName: "codeSentTo"
                width: parent.width
                wrapMode: Text.Wrap
                maximumLineCount: 3
                textFormat: Text.StyledText
                readonly property string raw: shell.revision >= 0 ? shell.tr("verification_code_sent") : ""
                function esc(s) { return (s || "").replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;") }
                // The address in bold where the text names it, else after it (a blank on the
                // desktop card, a new line otherwise).
                text: raw.indexOf("{email}") >= 0
                      ? esc(raw).replace("{email}", "<b>" + esc(account.signInEmail) + "</b>")
                      : esc(raw) + (page.desktopFrame ? " " : "<br>") + "<b>" + esc(account.signInEmail) + "</b>"
                color: Theme.secondaryText
            }
            CodeCellEntry {
                id: codeField
                inputName: "emailCodeField"
                anchors.horizontalCenter: parent.horizontalCenter
                code: page.code
                gap: page.desktopFrame ? 10 : 4
                enabled: !account.emailVerifying
                onCompleted: function(text) { account.submitEmailCode(text) }
                onEdited: function(text) { page.code = text }
                Connections {
                    target: page
                    function onFocusCode() { codeField.inputItem.forceActiveFocus() }
                }
                Component.onCompleted: codeField.inputItem.forceActiveFocus()
                cell: Rectangle {
                    objectName: "emailCodeCell"
                    width: page.desktopFrame ? 48 : 52
                    height: page.desktopFrame ? 60 : 70
                    radius: 10
                    color: Theme.darkGrey
                    readonly property bool current: codeField.entryFocused && !account.emailVerifying && index === codeField.code.length
                    border.width: account.emailErrorText !== "" || current ? 2 : 0
                    border.color: account.emailErrorText !== "" ? Theme.destructive : page.desktopFrame ? "white" : Theme.accent
                    KitText {
                        anchors.centerIn: parent
                        text: codeField.code.length > index ? codeField.code.charAt(index) : ""
                        color: "white"
                        font.pixelSize: 26
                    }
                }
            }
            KitText {
                objectName: "emailCodeError"
                width: parent.width
                wrapMode: Text.Wrap
                maximumLineCount: 3
                text: account.emailErrorText
                color: Theme.destructive
            }
            // The resend row: the desktop card shows the time beside the button (disabled while it
            // counts), the compact form one or the other.
            Row {
                spacing: 12
                KitText {
                    objectName: "emailResendIn"
                    visible: account.emailCountdown >= 1
                    anchors.verticalCenter: parent.verticalCenter
                    text: page.t("resend_in") + " 00:" + (account.emailCountdown < 10 ? "0" : "") + account.emailCountdown
                    color: Theme.secondaryText
                }
                PressableTextButton {
                    objectName: "emailResendCode"
                    visible: page.desktopFrame || account.emailCountdown < 1
                    enabled: account.emailCountdown < 1 && !account.emailVerifying
                    opacity: enabled ? 1 : 0.4
                    label: page.t("resend_code")
                    onTapped: { page.code = ""; account.resendEmailCode() }
                }
            }
            // From the tenth second after a request on: where to look for a code that did not come.
            Column {
                objectName: "emailSpamTips"
                width: parent.width
                spacing: 6
                opacity: account.emailCodeSent && account.emailCountdown >= 0 && account.emailCountdown <= 20 ? 1 : 0
                visible: opacity > 0
                Behavior on opacity { NumberAnimation { duration: shell.reduceMotion ? 0 : 200 } }
                KitText {
                    objectName: "emailSpamTip"
                    width: parent.width
                    wrapMode: Text.Wrap
                    maximumLineCount: 4
                    text: page.t("no_code_check_spam")
                    color: Theme.secondaryText
                }
                KitText {
                    objectName: "emailDelayTip"
                    visible: account.emailDelayTip
                    width: parent.width
                    wrapMode: Text.Wrap
                    maximumLineCount: 4
                    text: page.t("special_email_delay_tip")
                    color: Theme.secondaryText
                }
            }
        }
    }

    // A tap outside takes the focus away from the code cells.
    // The page's background: a press beside the fields takes the focus off them.
    MouseArea { objectName: "pageBackground"; anchors.fill: parent; z: -1; onClicked: page.forceActiveFocus() }

    Loader { anchors.fill: parent; sourceComponent: page.desktopFrame ? desktopForm : compactForm }
    Component {
        id: desktopForm
        SignInDesktopFrame {
            content: Component {
                Column {
                    spacing: 20
                    SignInBackLink { label: page.t("enter_email"); onTapped: page.back() }
                    Loader { width: parent.width; sourceComponent: body }
                }
            }
        }
    }
    Component {
        id: compactForm
        Item {
            PageTopBar {
                id: bar
                width: parent.width
                onBack: page.back()
            }
            Loader {
                width: Math.min(440, parent.width - 48)
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.top: bar.bottom
                anchors.topMargin: 48
                sourceComponent: body
            }
        }
    }
    AccountExistsSheet { }
}
