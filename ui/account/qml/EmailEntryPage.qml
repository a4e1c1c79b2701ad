import QtQuick
import ".."
import "../kit"

// The e-mail step of the sign-in: the address (six-per-em spaces taken out as it is typed or
// pasted, checked as it goes, with a clear icon), the addresses used before once the field was
// changed, and "continue", which asks the service for a code and opens the code step (the
// keyboard's submit opens the code step, which asks itself). Desktop windows 720 wide or more
// show it in the sign-in card beside the product's panel, with the terms-and-privacy line;
// every other window shows it full-page, at most 440 wide.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "EmailEntryPage"
    color: desktopFrame ? "black" : Theme.pageSurface
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    readonly property bool desktopFrame: shell.layout === "desktop" && width >= 720
    // The field's text, kept here so that it survives a change between the two forms.
    property string address: ""
    readonly property bool valid: account.isValidEmailAddress(address)
    property bool edited: false
    property bool opened: false
    signal focusField()
    // After the first frame: the route argument's address or the newest one used.
    Component.onCompleted: Qt.callLater(function() {
        page.address = account.openEmailStep()
        page.opened = true
        if (page.address === "") page.focusField()
    })
    function submit() {
        if (!page.valid) return
        page.edited = false
        page.forceActiveFocus()
        account.submitEmailStep(page.address)
    }

    // The address, its history and continue (one instance, in the form shown).
    Component {
        id: body
        Column {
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
                text: page.address
                trailingInset: clear.visible ? 28 : 0
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                onEdited: page.edited = true
                onTextChanged: {
                    // No six-per-em space stays in the address, typed or pasted.
                    if (text.indexOf("\u2006") >= 0) {
                        const at = inputItem.cursorPosition - (text.substring(0, inputItem.cursorPosition).split("\u2006").length - 1)
                        text = text.split("\u2006").join("")
                        inputItem.cursorPosition = Math.max(0, at)
                        page.edited = true
                    }
                    page.address = text
                }
                Keys.onReturnPressed: if (page.valid) account.submitEmailFromKeyboard(page.address)
                Keys.onEnterPressed: if (page.valid) account.submitEmailFromKeyboard(page.address)
                Connections {
                    target: page
                    function onFocusField() { field.inputItem.forceActiveFocus() }
                    function onAddressChanged() {
                        if (field.text !== page.address) {
                            field.text = page.address
                            field.inputItem.cursorPosition = page.address.length
                        }
                    }
                }
                Component.onCompleted: if (page.opened && page.address === "") inputItem.forceActiveFocus()
                // The clear icon while the field holds text.
                Item {
                    id: clear
                    objectName: "emailClear"
                    visible: page.address !== ""
                    anchors { right: parent.right; rightMargin: 6; verticalCenter: parent.verticalCenter }
                    width: 36; height: 36
                    Rectangle {
                        anchors.centerIn: parent
                        width: 18; height: 18; radius: 9
                        color: Theme.lightGrey
                        PlainText { anchors.centerIn: parent; text: "\u2715"; font.pixelSize: 10; color: "#FF121214" }
                    }
                    MouseArea {
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: {
                            page.address = ""
                            page.edited = true
                            field.inputItem.forceActiveFocus()
                        }
                    }
                }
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
                                page.address = modelData
                                page.focusField()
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
                wrapMode: Text.Wrap
                maximumLineCount: 3
                text: page.edited && page.address.trim() !== "" && !page.valid ? page.t("notice_email_invalid") : ""
                color: Theme.destructive
            }
            CapsuleButton {
                objectName: "emailContinue"
                width: parent.width
                label: page.t("continue")
                hasAction: page.valid
                onPressed: page.submit()
                // Enter submits (the desktop card's key cap).
                ShortcutKeyCap {
                    visible: page.desktopFrame
                    anchors { verticalCenter: parent.verticalCenter; right: parent.right; rightMargin: 16 }
                    text: "\u21B5"
                    onAccent: page.valid
                }
            }
            PrivacyAgreementLine { visible: page.desktopFrame; width: parent.width }
        }
    }

    // A tap outside the field takes its focus away.
    // The page's background: a press beside the fields takes the focus off them.
    MouseArea { objectName: "pageBackground"; anchors.fill: parent; z: -1; onClicked: page.forceActiveFocus() }

    Loader { anchors.fill: parent; sourceComponent: page.desktopFrame ? desktopForm : compactForm }
    Component {
        id: desktopForm
        SignInDesktopFrame {
            content: Component {
                Column {
                    spacing: 20
                    SignInBackLink { label: page.t("sign_in_sign_up"); onTapped: account.leaveEmailStep() }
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
                onBack: account.leaveEmailStep()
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
