import QtQuick
import ".."

// A location that matches no route.
PageBase {
    color: "black"
    PlainText {
        objectName: "pageTitle"
        anchors.fill: parent
        anchors.leftMargin: 20; anchors.rightMargin: 20
        anchors.topMargin: 24; anchors.bottomMargin: 24
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        text: shell.revision >= 0 ? shell.tr("page_unavailable_message") : ""
        font.pixelSize: 18; font.weight: Font.Medium
    }
}
