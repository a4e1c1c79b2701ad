import QtQuick
import QtQuick.Controls
import ".."
import "../kit"

// The profile page ("/profile"): title "account" with a back button, the card with the e-mail
// row and the invitation row (hours left to enter a friend's code), then "sign_out" and
// "delete_my_account". Content at most 640 wide; the desktop variant differs only in spacing.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "ProfilePage"
    property bool desktop: false
    // Shown inside the settings split view: no back control.
    property bool embedded: false
    color: Theme.pageSurface
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    readonly property bool mobile: shell.layout === "mobile"

    PageTopBar {
        id: bar
        objectName: "profileTopBar"
        embedded: page.embedded
        width: parent.width
        title: page.t("account")
        onBack: if (!shell.pop()) shell.go("/settings")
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
                objectName: "profileContent"
                width: parent.width
                spacing: 0

                Rectangle {
                    objectName: "profileCard"
                    width: parent.width
                    height: card.height
                    radius: 14
                    color: Theme.groupSurface
                    Column {
                        id: card
                        x: 16
                        width: parent.width - 32
                        Item {
                            width: parent.width
                            height: 56
                            KitText {
                                anchors.left: parent.left
                                anchors.verticalCenter: parent.verticalCenter
                                text: page.t("email")
                                textStyle: KitStyles.rowTitle
                                color: Theme.secondaryText
                            }
                            KitText {
                                objectName: "profileEmail"
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                width: Math.min(implicitWidth, parent.width * 0.65)
                                elide: Text.ElideMiddle
                                horizontalAlignment: Text.AlignRight
                                text: account.email !== "" ? account.email : page.t("not_logged_in")
                                textStyle: KitStyles.rowTitle
                                color: "white"
                                textFormat: Text.PlainText
                            }
                        }
                        Rectangle { width: parent.width; height: 1; color: Theme.hairline }
                        // The invitation row: only while the account's invite window is open.
                        Column {
                            objectName: "profileInviteCard"
                            visible: invite.profileHours > 0
                            width: parent.width
                            topPadding: page.mobile ? 8 : 10
                            bottomPadding: page.mobile ? 16 : 10
                            spacing: 4
                            KitText {
                                text: page.t("profile_invite_title")
                                textStyle: KitStyles.footnote
                                color: Theme.secondaryText
                            }
                            Item {
                                width: parent.width
                                height: 40
                                KitText {
                                    objectName: "profileInviteHours"
                                    anchors.left: parent.left
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: parent.width - inviteButton.width - 12
                                    elide: Text.ElideRight
                                    text: page.t(invite.profileHours === 1 ? "profile_invite_hour" : "profile_invite_hours").split("{hour}").join(String(invite.profileHours))
                                    textStyle: KitStyles.rowTitle
                                    color: "white"
                                }
                                Rectangle {
                                    id: inviteButton
                                    objectName: "profileInviteButton"
                                    anchors.right: parent.right
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: buttonText.implicitWidth + 28
                                    height: 32
                                    radius: 16
                                    color: inviteArea.pressed ? Qt.rgba(0.086, 0.741, 0.549, 0.2) : "transparent"
                                    border.width: 1
                                    border.color: Theme.accent
                                    KitText { id: buttonText; anchors.centerIn: parent; text: page.t("profile_invite_button"); textStyle: KitStyles.footnote; color: Theme.accent }
                                    MouseArea { id: inviteArea; anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: invite.openCodeSheet() }
                                }
                            }
                            Rectangle { width: parent.width; height: 1; color: Theme.hairline }
                        }
                    }
                }
                Item { width: 1; height: 24 }
                CapsuleButton {
                    objectName: "profileSignOut"
                    visible: account.signedIn
                    width: parent.width
                    size: "card"
                    style: "secondary"
                    label: page.t("sign_out")
                    loading: account.signingOut
                    onPressed: account.confirmSignOut()
                }
                Item { width: 1; height: 20; visible: account.signedIn }
                CapsuleButton {
                    objectName: "profileDeleteAccount"
                    visible: account.signedIn
                    width: parent.width
                    size: "card"
                    style: "destructiveText"
                    label: page.t("delete_my_account")
                    hasAction: !account.signingOut
                    onPressed: shell.push("/delete_account")
                }
                Item { width: 1; height: 48 }
            }
        }
    }
    InviteCodeSheetHost { }
}
