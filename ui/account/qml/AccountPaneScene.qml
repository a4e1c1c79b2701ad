import QtQuick
import ".."
import "../kit"

// The account pane on its own, for screenshots and the headless checks
// (TAVO_UI_SCENE=account/AccountPaneScene.qml).
Rectangle {
    anchors.fill: parent
    color: Theme.pageSurface
    // Where the app is (the checks wait on it).
    KitText {
        objectName: "sceneLocation"
        anchors.left: parent.left; anchors.bottom: parent.bottom; anchors.margins: 12
        text: shell.location
        color: Theme.tertiaryText
    }
    KitText {
        objectName: "sceneOverlay"
        anchors.right: parent.right; anchors.bottom: parent.bottom; anchors.margins: 12
        text: shell.loadingShown ? "overlay shown" : "overlay gone"
        color: Theme.tertiaryText
    }
    AccountPane {
        anchors.centerIn: parent
        width: Math.min(480, parent.width - 48)
    }
}
