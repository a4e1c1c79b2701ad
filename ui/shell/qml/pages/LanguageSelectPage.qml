import QtQuick
import ".."

PageBase {
    Column {
        anchors.fill: parent
        anchors.margins: 24
        spacing: 8
        PlainText { objectName: "pageTitle"; text: shell.revision >= 0 ? shell.tr("language_select") : ""; font.pixelSize: 22; font.bold: true }
        PlainText { objectName: "languageList"; text: shell.supportedLanguageNames() }
    }
}
