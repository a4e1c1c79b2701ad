import QtQuick
import ".."
import "../kit"

// The share pop-up over an empty page, for screenshots and the headless checks
// (TAVO_UI_SCENE=account/SharePopupScene.qml): it opens after the first frame; "sharePopupOpen"
// opens it again.
Rectangle {
    anchors.fill: parent
    color: Theme.pageSurface
    KitText {
        objectName: "sharePopupOpen"
        anchors.horizontalCenter: parent.horizontalCenter; anchors.bottom: parent.bottom; anchors.bottomMargin: 40
        text: "Share"
        color: Theme.secondaryText
        MouseArea { anchors.fill: parent; onClicked: popupHost.open() }
    }
    SharePopup { id: popupHost }
    ShareSheet { }
    Component.onCompleted: Qt.callLater(function() { popupHost.open() })
}
