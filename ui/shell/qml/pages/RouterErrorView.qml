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
    // The page has no controls; the back keys (Escape, Alt+Left, the Back key) leave it for
    // where the user came from, or the home.
    Shortcut {
        sequences: ["Escape", StandardKey.Back]
        enabled: !shell.loadingShown
        onActivated: shell.popOrGoHome()
    }
}
