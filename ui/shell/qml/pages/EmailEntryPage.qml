import QtQuick
import ".."

PageBase {
    PlainText { objectName: "pageTitle"; anchors.centerIn: parent; text: shell.revision >= 0 ? shell.tr("email_sign_in") : ""; font.pixelSize: 24 }
}
