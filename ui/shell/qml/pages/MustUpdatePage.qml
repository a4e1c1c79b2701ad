import QtQuick
import ".."

PageBase {
    Column {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 24
        Item { width: 1; height: parent.height * 0.25 }
        PlainText { objectName: "pageTitle"; width: parent.width; horizontalAlignment: Text.AlignHCenter; text: shell.revision >= 0 ? shell.tr("must_update_title") : ""; font.pixelSize: 22; font.bold: true }
        PlainText { objectName: "pageContent"; width: parent.width; horizontalAlignment: Text.AlignHCenter; text: shell.revision >= 0 ? shell.tr("must_update_content") : ""; font.pixelSize: 16; color: Theme.muted }
        PrimaryButton { objectName: "updateButton"; width: parent.width; label: shell.revision >= 0 ? shell.tr("update") : ""; onClicked: shell.runUpgradeAction() }
    }
}
