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
        // The addresses used before, newest first, once the field was changed: a tap puts one
        // into the field, its remove icon takes it out of the history.
        Column {
            objectName: "emailHistory"
            visible: page.edited && account.emailHistory.length > 0
            width: parent.width
            Repeater {
                model: account.emailHistory
                Item {
                    objectName: "emailHistoryRow_" + modelData
                    width: parent.width
                    height: 52
                    KitText {
                        anchors { left: parent.left; leftMargin: 4; right: remove.left; verticalCenter: parent.verticalCenter }
                        text: modelData
                        color: "white"
                        elide: Text.ElideRight
                    }
                    MouseArea {
                        anchors { left: parent.left; right: remove.left; top: parent.top; bottom: parent.bottom }
                        onClicked: {
                            field.text = modelData
                            field.inputItem.cursorPosition = modelData.length
                            field.inputItem.forceActiveFocus()
                        }
                    }
                    Item {
                        id: remove
                        objectName: "emailHistoryRemove_" + modelData
                        anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                        width: 44; height: 44
                        PlainText { anchors.centerIn: parent; text: "\u2715"; font.pixelSize: 14; color: Theme.secondaryText }
                        MouseArea { anchors.fill: parent; onClicked: account.removeEmailHistory(modelData) }
                    }
                }
            }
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
