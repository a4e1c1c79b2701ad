import QtQuick
import Tavo.Kit 1.0
import QtQuick.Controls
import ".."
import "../kit"

// The about page: logo, product name, version and build, update state, the legal documents,
// the acknowledgements, the contact row and the copyright line. Three taps on the logo within
// five seconds of the first ask for the debug-tools code.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "AboutPage"
    // Shown inside the settings split view: no back control.
    property bool embedded: false
    color: Theme.pageSurface
    readonly property int openingYear: new Date().getFullYear()
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }

    PageTopBar {
        id: bar
        objectName: "aboutTopBar"
        embedded: page.embedded
        width: parent.width
        title: page.t("about_us")
        onBack: if (!shell.pop()) shell.go("/setting")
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
            // 640 of content at most.
            width: bodyFlick.width
            height: Math.max(bodyFlick.height, implicitHeight)
            topPadding: 0
            bottomPadding: 48
            Column {
                id: column
                width: parent.width
                spacing: 20
                Row {
                    spacing: 16
                    Rectangle {
                        id: logoTile
                        objectName: "aboutLogo"
                        width: 64; height: 64; radius: 14
                        color: Theme.groupSurface
                        TintedImage {
                            objectName: "aboutLogoImage"
                            anchors.centerIn: parent
                            width: 44.8; height: 44.8
                            color: Theme.accent
                            source: "qrc:/assets/images/global/tavo-g-original.svg"
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: if (settingsState.logoTapped()) codePrompt.ask()
                        }
                    }
                    Column {
                        spacing: 4
                        anchors.verticalCenter: parent.verticalCenter
                        KitText { objectName: "aboutProduct"; text: "Tavo"; font.pixelSize: 22; font.weight: Font.Bold; color: "white" }
                        KitText {
                            objectName: "aboutVersion"
                            text: page.t("about_version") + " " + settingsState.version + " (" + settingsState.buildNumber + ")"
                            textStyle: KitStyles.rowDetail
                            color: Theme.secondaryText
                        }
                        Row {
                            spacing: 4
                            KitText {
                                objectName: "aboutUpdateState"
                                text: settingsState.canUpgrade ? page.t("about_new_version") : page.t("about_up_to_date")
                                textStyle: KitStyles.footnote
                                color: Theme.secondaryText
                            }
                            KitText {
                                objectName: "aboutUpdateLink"
                                visible: settingsState.canUpgrade
                                text: page.t("about_tap_to_update")
                                textStyle: KitStyles.footnote
                                color: Theme.accent
                                MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: settingsState.openUpgradeLink() }
                            }
                        }
                    }
                }
                GroupedSection {
                    objectName: "aboutLinks"
                    width: parent.width
                    LinkRow { objectName: "privacyRow"; title: page.t("privacy_term"); hairline: true; onTapped: urlLauncher.launchUrl(settingsState.legalUrl("privacy_term")) }
                    LinkRow { objectName: "termsRow"; title: page.t("terms_of_service"); hairline: true; onTapped: urlLauncher.launchUrl(settingsState.legalUrl("terms_of_service")) }
                    LinkRow { objectName: "acknowledgementsRow"; title: page.t("acknowledgements"); onTapped: shell.go("/acknowledgement") }
                }
                GroupedSection {
                    width: parent.width
                    LinkRow { objectName: "emailUsRow"; title: page.t("email_us"); onTapped: urlLauncher.launchUrl(settingsState.supportMailto()) }
                }
                KitText {
                    objectName: "aboutCopyright"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: page.t("copyright", { "year": String(page.openingYear) })
                    textStyle: KitStyles.footnote
                    color: Theme.tertiaryText
                }
            }
        }
    }

    // The code prompt: "Tip", one field, "Confirm" gives its text, "Cancel" gives nothing.
    Popup {
        id: codePrompt
        objectName: "debugCodePrompt"
        property bool confirmed: false
        function ask() { confirmed = false; field.text = ""; open() }
        parent: Overlay.overlay
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape
        width: Math.min(360, (parent ? parent.width : 360) - 48)
        x: ((parent ? parent.width : width) - width) / 2
        y: ((parent ? parent.height : height) - height) / 2
        padding: 24
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.9) }
        background: Rectangle { radius: 18; color: Theme.cardSurface }
        onOpened: field.inputItem.forceActiveFocus()
        onClosed: settingsState.debugCodeEntered(confirmed ? field.text : undefined)
        contentItem: Column {
            spacing: 16
            KitText { objectName: "debugCodeTitle"; text: "Tip"; font.pixelSize: 17; font.weight: Font.Bold; color: "white" }
            DarkTextInput { id: field; objectName: "debugCodeField"; width: parent.width; echoMode: TextInput.Password }
            Row {
                spacing: 12
                anchors.right: parent.right
                PillAction { objectName: "debugCodeCancel"; label: "Cancel"; onTapped: { codePrompt.confirmed = false; codePrompt.close() } }
                PillAction { objectName: "debugCodeConfirm"; label: "Confirm"; onTapped: { codePrompt.confirmed = true; codePrompt.close() } }
            }
        }
    }
}
