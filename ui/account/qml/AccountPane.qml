import QtQuick
import ".."
import "../kit"

// The account pane: who is signed in, with "sign_out" (asks first) and "delete_my_account"; or
// "sign_in_sign_up" when nobody is. On the phone a signed-in user also finds here the row that
// opens the scanner for a TV's sign-in code ("tv_scan_entry"), the place the TV's sign-in page
// names. Its texts follow the auth state at once, so after a sign-out it shows the signed-out
// form until "/login" replaces the page.
Column {
    id: pane
    spacing: 16
    width: 480
    readonly property string family: shell.layout

    SectionCaption { objectName: "accountHeader"; width: parent.width; text: shell.revision >= 0 ? shell.tr("account") : "" }

    Column {
        visible: account.signedIn
        width: parent.width
        spacing: 16
        Rectangle {
            width: parent.width
            height: 56
            radius: 12
            color: Theme.groupSurface
            KitText {
                anchors.left: parent.left; anchors.leftMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                text: shell.revision >= 0 ? shell.tr("email") : ""
                color: Theme.secondaryText
            }
            KitText {
                objectName: "accountEmail"
                anchors.right: parent.right; anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                text: account.email
                color: "white"
            }
        }
        GroupedSection {
            visible: pane.family === "mobile"
            width: parent.width
            ListRow {
                objectName: "tvScanEntryRow"
                title: shell.revision >= 0 ? shell.tr("tv_scan_entry") : ""
                leading: Component { PlainText { text: "\u{1F5B5}"; font.pixelSize: 18; color: Theme.secondaryText } }
                leadingWidth: 48
                trailing: "chevron"
                onTapped: shell.push("/tv_scan")
            }
        }
        CapsuleButton {
            objectName: "signOutButton"
            width: parent.width
            size: "card"
            style: "secondary"
            label: shell.revision >= 0 ? shell.tr("sign_out") : ""
            loading: account.signingOut
            onPressed: signOutConfirm.ask()
        }
        Item { width: 1; height: 4 }
        CapsuleButton {
            objectName: "deleteAccountButton"
            width: parent.width
            size: "card"
            style: "destructiveText"
            label: shell.revision >= 0 ? shell.tr("delete_my_account") : ""
            hasAction: !account.signingOut
            onPressed: shell.push("/delete_account")
        }
    }
    CapsuleButton {
        objectName: "signInButton"
        visible: !account.signedIn
        width: parent.width
        size: "card"
        label: shell.revision >= 0 ? shell.tr("sign_in_sign_up") : ""
        onPressed: shell.go("/login")
    }

    ConfirmDialog {
        id: signOutConfirm
        objectName: "signOutConfirm"
        // The TV pane asks "sign_out" with the question below it; the desktop section asks the
        // question alone.
        title: shell.tr(pane.family === "tv" ? "sign_out" : "confirm_sign_out")
        message: pane.family === "tv" ? shell.tr("confirm_sign_out") : ""
        confirmLabel: shell.tr("sign_out")
        destructive: true
        focusOnConfirm: pane.family === "tv"
        onAnswered: function(confirmed) { if (confirmed) account.signOut() }
    }
}
