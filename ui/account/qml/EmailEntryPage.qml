import QtQuick
import ".."
import "../kit"

// The e-mail step of the sign-in: the address (checked as it is typed), then "continue" asks
// the service for a code and opens the code step.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "EmailEntryPage"
    color: Theme.pageSurface
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    readonly property bool valid: account.isValidEmailAddress(field.text)
    property bool edited: false

    PageTopBar {
        id: bar
        width: parent.width
        onBack: account.leaveEmailStep()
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
            text: page.t("enter_email")
            textStyle: ({ size: 24, weight: Font.DemiBold, lineHeight: 1.3, spacing: 0 })
            color: "white"
        }
        DarkTextInput {
            id: field
            objectName: "emailField"
            width: parent.width
            hint: page.t("email_address")
            text: account.signInEmail
            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
            onEdited: page.edited = true
            Component.onCompleted: inputItem.forceActiveFocus()
            Keys.onReturnPressed: if (page.valid) account.submitEmailStep(field.text)
        }
        KitText {
            objectName: "emailError"
            width: parent.width
            text: page.edited && field.text.trim() !== "" && !page.valid ? page.t("notice_email_invalid") : ""
            color: Theme.destructive
        }
        CapsuleButton {
            objectName: "emailContinue"
            width: parent.width
            label: page.t("continue")
            hasAction: page.valid
            onPressed: account.submitEmailStep(field.text)
        }
    }
    AccountExistsSheet { }
}
