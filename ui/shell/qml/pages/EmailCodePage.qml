import QtQuick
import ".."

PageBase {
    PlainText { objectName: "pageTitle"; anchors.centerIn: parent; text: shell.revision >= 0 ? shell.tr("enter_code", {"length": "6"}) : ""; font.pixelSize: 24 }
}
