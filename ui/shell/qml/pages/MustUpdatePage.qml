import QtQuick
import Tavo.Kit 1.0
import ".."
import "../kit"

// The service no longer accepts this version: the explanation over the star field, and the
// button that opens the upgrade under the loading overlay.
PageBase {
    id: page
    function t(key) { return shell.revision >= 0 ? shell.tr(key) : "" }
    StarField {
        objectName: "mustUpdateBackground"
        anchors.fill: parent
        backgroundColor: page.color
        starColor: Theme.muted
        starCount: 60
    }
    Flickable {
        id: flick
        anchors.fill: parent
        anchors.margins: 20
        contentHeight: column.height
        clip: true
        Column {
            id: column
            width: flick.width
            // At least as tall as the page less the padding; the free height is shared 2 : 3
            // between the gap above the image and the one below the text.
            height: Math.max(flick.height, fixed)
            readonly property real fixed: image.height + title.implicitHeight + body.implicitHeight + upgrade.height + 72
            readonly property real free: Math.max(0, flick.height - fixed)
            Item { width: 1; height: column.free * 2 / 5 }
            Image {
                id: image
                objectName: "mustUpdateImage"
                width: 80; height: 80
                anchors.horizontalCenter: parent.horizontalCenter
                sourceSize: Qt.size(160, 160)
                source: "qrc:/assets/images/global/info.svg"
            }
            Item { width: 1; height: 24 }
            PlainText { id: title; objectName: "pageTitle"; width: parent.width; horizontalAlignment: Text.AlignHCenter; text: page.t("must_update_title"); font.pixelSize: 22; font.bold: true }
            Item { width: 1; height: 24 }
            PlainText { id: body; objectName: "pageContent"; width: parent.width; horizontalAlignment: Text.AlignHCenter; text: page.t("must_update_content"); font.pixelSize: 16; color: Theme.muted }
            Item { width: 1; height: column.free * 3 / 5 }
            Item { width: 1; height: 24 }
            CapsuleButton { id: upgrade; objectName: "updateButton"; width: parent.width; label: page.t("update"); onPressed: shell.runUpgradeAction() }
        }
    }
}
