import QtQuick
import ".."

PageBase {
    PlainText { objectName: "pageTitle"; anchors.centerIn: parent; text: shell.revision >= 0 ? shell.tr(shell.routeName !== "" ? shell.routeName : "settings") : ""; font.pixelSize: 22 }
}
