import QtQuick
import ".."
import "../kit"

// The region the service placed a signed-out user in is not served: an explanation and a
// retry that asks the service again under the loading overlay.
PageBase {
    id: page
    pageName: "UnavailableCountryPage"
    color: "black"
    function t(key) { return shell.revision >= 0 ? shell.tr(key) : "" }
    Flickable {
        id: flick
        anchors.fill: parent
        anchors.margins: 20
        contentHeight: column.implicitHeight
        clip: true
        Column {
            id: column
            width: flick.width
            // The free height is shared 2 : 3 between the gap above the image and the one above the button.
            readonly property real free: Math.max(0, flick.height - image.height - title.implicitHeight - body.implicitHeight - retry.height - 72)
            Item { width: 1; height: column.free * 2 / 5 }
            Image {
                id: image
                width: 80; height: 80
                anchors.horizontalCenter: parent.horizontalCenter
                sourceSize: Qt.size(160, 160)
                source: "qrc:/assets/images/global/info.svg"
            }
            Item { width: 1; height: 24 }
            PlainText { id: title; objectName: "pageTitle"; width: parent.width; horizontalAlignment: Text.AlignHCenter; text: page.t("unavailable_country_title"); font.pixelSize: 24; font.bold: true }
            Item { width: 1; height: 24 }
            PlainText { id: body; objectName: "pageContent"; width: parent.width; horizontalAlignment: Text.AlignHCenter; text: page.t("unavailable_country_content"); font.pixelSize: 16; color: Theme.secondaryText }
            Item { width: 1; height: column.free * 3 / 5 }
            Item { width: 1; height: 24 }
            CapsuleButton { id: retry; objectName: "retryButton"; width: parent.width; label: page.t("retry"); onPressed: settingsState.retryRegionCheck() }
        }
    }
}
