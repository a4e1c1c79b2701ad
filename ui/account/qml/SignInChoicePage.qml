import QtQuick
import QtQuick.Window
import Tavo.Kit 1.0
import ".."
import "../kit"

// "/login" on desktop and phone windows: the methods Apple, Google and e-mail (the one used last
// marked), the terms-and-privacy line and a way to skip. Desktop windows 720 wide or more show a
// card beside the product's panel with "maybe_later" at its corner; tablets and split windows
// the tablet intro with the methods embedded; narrower windows and phones show the methods at the
// bottom with a close button at the top right.
Rectangle {
    id: page
    // After the first frame: a code request pending from before opens the e-mail pages again.
    Component.onCompleted: Qt.callLater(function() { account.resumePendingVerification() })
    objectName: "page"
    property string pageName: "SignInChoicePage"
    color: "black"
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    readonly property bool desktopCard: shell.layout === "desktop" && width >= 720
    // Tablets and split windows of the phone family: the tablet intro.
    readonly property string appLayout: Kit.appLayout(shell.layout, Window.window ? Window.window.width : width,
                                                      Window.window ? Window.window.height : height)
    readonly property bool tablet: shell.layout === "mobile" && appLayout !== "phone"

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
            // The method's mark: Apple's and e-mail's drawn in the label's colour, Google's in
            // its own.
            TintedImage {
                objectName: button.objectName + "Icon"
                anchors.verticalCenter: parent.verticalCenter
                width: 20; height: 20
                source: "qrc:/assets/images/login/" + (button.type === "googleplay" ? "google" : button.type) + ".png"
                color: button.type === "googleplay" ? "transparent" : button.emphasised ? "black" : "white"
            }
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
        PrivacyAgreementLine { width: parent.width }
      }
    }

    // One of the two forms at a time, so every control has one object.
    Loader { anchors.fill: parent; sourceComponent: page.desktopCard ? desktopForm : page.tablet ? tabletForm : phoneForm }

    Component {
      id: tabletForm
      TabletIntroLayout {
        appLayout: page.appLayout
        panel: methods
        onSkip: account.skipLogin()
      }
    }

    // Desktop: the product's panel on the left, the card on the right.
    Component {
      id: desktopForm
      SignInDesktopFrame {
        introTitleName: "pageTitle"
        skippable: true
        onSkip: account.skipLogin()
        content: Component {
          Column {
            spacing: 28
            KitText { objectName: "signInTitle"; width: parent.width; text: page.t("sign_in_sign_up"); font.pixelSize: 26; font.weight: Font.Bold; color: "white"; horizontalAlignment: Text.AlignHCenter }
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
            z: 2
            objectName: "signInClose"
            anchors { top: parent.top; right: parent.right; margins: 16 }
            onPressed: account.skipLogin()
        }
        // The intro's background, about three screens tall, moving up with the slides.
        Image {
            objectName: "introBackground"
            width: parent.width
            height: Math.max(parent.height * 3, width * sourceSize.height / Math.max(1, sourceSize.width))
            y: -Math.max(0, intro.contentY - intro.originY)
            source: "qrc:/assets/images/login/background.webp"
            fillMode: Image.PreserveAspectCrop
        }
        // The intro: three slides in a vertical pager above the pinned methods; the next-slide hint
        // fades out over the first half of the first swipe.
        ListView {
            id: intro
            objectName: "introPager"
            anchors { left: parent.left; right: parent.right; top: parent.top; bottom: hint.top }
            clip: true
            orientation: ListView.Vertical
            snapMode: ListView.SnapOneItem
            boundsBehavior: Flickable.StopAtBounds
            model: [["intro_description", ""], ["travel_digitally", "travel_digitally_description"], ["total_privacy", "total_privacy_description"]]
            readonly property real position: intro.height > 0 ? (intro.contentY - intro.originY) / intro.height : 0
            property real hintOpacity: 1
            onPositionChanged: hintOpacity = account.introHintOpacity(position, hintOpacity)
            function advance() {
                slide.to = intro.originY + account.introAdvanceTarget(intro.position) * intro.height
                slide.restart()
            }
            NumberAnimation { id: slide; target: intro; property: "contentY"; duration: 500; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] }
            delegate: Item {
                width: intro.width; height: intro.height
                Column {
                    anchors.centerIn: parent
                    width: Math.min(parent.width - 48, 420)
                    spacing: 16
                    Image {
                        objectName: "introLogo"
                        visible: index === 0
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 140; height: 48.15
                        source: "qrc:/assets/images/logo.png"
                        sourceSize: Qt.size(420, 144)
                        fillMode: Image.PreserveAspectFit
                    }
                    KitText {
                        objectName: "pageTitle"
                        visible: index === 0
                        width: parent.width
                        text: page.t("login_title"); font.pixelSize: 18; font.weight: Font.Bold; color: Theme.accent
                        horizontalAlignment: Text.AlignHCenter
                    }
                    KitText {
                        objectName: "introSlideTitle_" + index
                        width: parent.width
                        text: page.t(modelData[0]); font.pixelSize: index === 0 ? 24 : 30; font.weight: index !== 0 ? Font.Bold : textStyle.weight; color: "white"
                        horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; maximumLineCount: 4
                    }
                    KitText {
                        visible: modelData[1] !== ""
                        width: parent.width
                        text: modelData[1] !== "" ? page.t(modelData[1]) : ""; font.pixelSize: 16; color: Theme.lightGrey
                        horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; maximumLineCount: 4
                    }
                }
            }
        }
        Item {
            id: hint
            objectName: "introNextHint"
            anchors { horizontalCenter: parent.horizontalCenter; bottom: phoneMethods.top; bottomMargin: 16 }
            width: 48; height: 36
            opacity: intro.hintOpacity
            enabled: opacity > 0
            Image {
                objectName: "introNextHintImage"
                anchors.centerIn: parent
                width: 28; height: 28
                source: "qrc:/assets/images/login/hint.png"
                sourceSize: Qt.size(84, 84)
            }
            MouseArea { anchors.fill: parent; onClicked: intro.advance() }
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
