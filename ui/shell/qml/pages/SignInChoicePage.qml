import QtQuick
import ".."

PageBase {
    Column {
        anchors.centerIn: parent
        width: Math.min(parent.width - 40, 360)
        spacing: 16
        PlainText { objectName: "pageTitle"; text: shell.revision >= 0 ? shell.tr("login_title") : ""; font.pixelSize: 24; font.bold: true; width: parent.width; horizontalAlignment: Text.AlignHCenter }
        PrimaryButton { objectName: "emailSignIn"; width: parent.width; label: shell.revision >= 0 ? shell.tr("email_sign_in") : ""; onClicked: account.startEmailSignIn() }
        PrimaryButton { objectName: "skipLogin"; width: parent.width; color: Theme.surface; label: shell.revision >= 0 ? shell.tr("skip_login") : ""; onClicked: account.skipLogin() }
    }
}
