import QtQuick
import ".."

PageBase {
    PlainText { objectName: "pageTitle"; anchors.centerIn: parent; text: shell.revision >= 0 ? shell.tr("page_not_found") + "\n" + shell.location : ""; font.pixelSize: 20; horizontalAlignment: Text.AlignHCenter }
}
