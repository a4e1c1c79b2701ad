import QtQuick
import ".."
import "../kit"

// "/login" on desktop and phone windows: the methods Apple, Google and e-mail (the one used last
// marked), the terms-and-privacy line and a way to skip. Desktop windows 720 wide or more show a
// card beside the product's panel with "maybe_later" at its corner; narrower windows and the
// phone layout show the methods at the bottom with a close button at the top right.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "SignInChoicePage"
    color: "black"
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    readonly property bool desktopCard: shell.layout === "desktop" && width >= 720
    readonly property var privacy: shell.revision >= 0 ? account.privacyLine() : ({})

    component MethodButton: Rectangle {
        id: button
        property string type: ""
        property string label: ""
        property bool emphasised: false
        property bool card: false
        readonly property bool lastUsed: account.lastLoginType === type
        signal tapped()
        width: parent ? parent.width : 320
        height: 52
        radius: card ? 12 : 26
        color: emphasised ? (area.pressed ? Qt.darker(Theme.accent, 1.15) : Theme.accent)
                          : (area.pressed ? Qt.rgba(1, 1, 1, 0.2) : area.containsMouse ? Qt.rgba(1, 1, 1, 0.16) : Qt.rgba(1, 1, 1, 0.1))
        Behavior on color { ColorAnimation { duration: 200 } }
        Row {
            anchors.centerIn: parent
            spacing: 8
            KitText {
                objectName: button.objectName + "Label"
                anchors.verticalCenter: parent.verticalCenter
                text: button.label
                textStyle: KitStyles.buttonLabel
                color: button.emphasised ? "black" : "white"
            }
            Rectangle {
                objectName: button.objectName + "LastUse"
                visible: button.lastUsed
                anchors.verticalCenter: parent.verticalCenter
                width: badge.implicitWidth + 14; height: 20; radius: 10
                color: button.emphasised ? Qt.rgba(0, 0, 0, 0.15) : Qt.rgba(0.086, 0.741, 0.549, 0.2)
                KitText {
                    id: badge
                    anchors.centerIn: parent
                    text: shell.revision >= 0 ? shell.tr("last_use") : ""
                    font.pixelSize: 11
                    color: button.emphasised ? "black" : Theme.accent
                }
            }
        }
        MouseArea { id: area; anchors.fill: parent; hoverEnabled: true; cursorShape: Qt.PointingHandCursor; onClicked: button.tapped() }
    }

    // The three methods and the terms-and-privacy line (one instance per form).
    Component {
      id: methods
      Column {
        spacing: 12
        MethodButton { objectName: "signInApple"; card: page.desktopCard; type: "apple"; label: page.t("continue_with_apple"); onTapped: account.signInWithApple() }
        MethodButton { objectName: "signInGoogle"; card: page.desktopCard; type: "googleplay"; label: page.t("continue_with_google"); onTapped: account.signInWithGoogle() }
        MethodButton { objectName: "emailSignIn"; card: page.desktopCard; type: "email"; emphasised: true; label: page.t("continue_with_email"); onTapped: account.startEmailSignIn() }
        Text {
            objectName: "privacyLine"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: Theme.tertiaryText
            font.pixelSize: 12
            linkColor: "white"
            textFormat: Text.StyledText
            function esc(s) { return (s || "").replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;") }
            text: esc(page.privacy.before) + "<a href=\"terms_of_service\"><u>" + esc(page.t("terms")) + "</u></a>"
                  + esc(page.privacy.between) + "<a href=\"privacy_term\"><u>" + esc(page.t("privacy")) + "</u></a>"
                  + esc(page.privacy.after)
            onLinkActivated: function(link) { urlLauncher.launchUrl(settingsState.legalUrl(link)) }
            MouseArea { anchors.fill: parent; acceptedButtons: Qt.NoButton; cursorShape: parent.hoveredLink ? Qt.PointingHandCursor : Qt.ArrowCursor }
        }
      }
    }

    // One of the two forms at a time, so every control has one object.
    Loader { anchors.fill: parent; sourceComponent: page.desktopCard ? desktopForm : phoneForm }

    // Desktop: the product's panel on the left, the card on the right.
    Component {
      id: desktopForm
      Item {
        Column {
            anchors.verticalCenter: parent.verticalCenter
            x: 48
            width: parent.width - card.width - 120
            spacing: 12
            KitText { objectName: "pageTitle"; width: parent.width; text: page.t("login_title"); font.pixelSize: 34; font.bold: true; color: "white"; wrapMode: Text.Wrap }
        }
        Rectangle {
            id: card
            objectName: "signInCard"
            width: page.width >= 1100 ? 480 : 420
            anchors { right: parent.right; top: parent.top; bottom: parent.bottom; margins: 24 }
            radius: 20
            color: Theme.groupSurface
            PressableTextButton {
                objectName: "skipLogin"
                anchors { top: parent.top; right: parent.right; margins: 16 }
                label: page.t("maybe_later")
                onTapped: account.skipLogin()
            }
            Column {
                width: parent.width - 64
                anchors.centerIn: parent
                spacing: 28
                KitText { objectName: "signInTitle"; width: parent.width; text: page.t("sign_in_sign_up"); font.pixelSize: 26; font.bold: true; color: "white"; horizontalAlignment: Text.AlignHCenter }
                Loader { width: parent.width; sourceComponent: methods; onLoaded: item.width = Qt.binding(function() { return width }) }
            }
        }
      }
    }

    // Phone and narrow windows: a close button and the methods at the bottom.
    Component {
      id: phoneForm
      Item {
        CloseIconButton {
            objectName: "signInClose"
            anchors { top: parent.top; right: parent.right; margins: 16 }
            onPressed: account.skipLogin()
        }
        KitText {
            objectName: "pageTitle"
            anchors { horizontalCenter: parent.horizontalCenter; bottom: phoneMethods.top; bottomMargin: 40 }
            width: Math.min(parent.width - 48, 420)
            text: page.t("login_title"); font.pixelSize: 28; font.bold: true; color: "white"
            horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap
        }
        Loader {
            id: phoneMethods
            sourceComponent: methods
            width: Math.min(parent.width - 48, 420)
            onLoaded: item.width = Qt.binding(function() { return width })
            anchors { horizontalCenter: parent.horizontalCenter; bottom: parent.bottom; bottomMargin: 32 }
        }
      }
    }
    AccountExistsSheet { }
}
