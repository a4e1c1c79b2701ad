import QtQuick
import ".."

PageBase {
    PlainText { objectName: "pageTitle"; anchors.centerIn: parent; text: shell.revision >= 0 ? shell.tr("unavailable_country_title") : ""; font.pixelSize: 22 }
}
