import QtQuick
import ".."
import "../kit"

// The notices on their own, for screenshots and the headless checks
// (TAVO_UI_SCENE=account/NoticesScene.qml): one button per notice kind and one that shows the
// loading overlay for two seconds, each through the UI event bus.
Rectangle {
    anchors.fill: parent
    color: Theme.pageSurface
    KitText {
        objectName: "sceneOverlay"
        anchors.right: parent.right; anchors.bottom: parent.bottom; anchors.margins: 12
        text: shell.loadingShown ? "overlay shown" : "overlay gone"
        color: Theme.tertiaryText
    }
    Column {
        anchors.centerIn: parent
        width: Math.min(360, parent.width - 48)
        spacing: 12
        Repeater {
            model: [["noticeSuccess", "mesh_copied"], ["noticeInfo", "report_no_log"],
                    ["noticeWarning", "socks5_proxy_error"], ["noticeError", "copy_failed"]]
            CapsuleButton {
                objectName: modelData[0]
                width: parent.width
                size: "card"
                style: "secondary"
                label: modelData[1]
                onPressed: account.postNotice(modelData[1])
            }
        }
        CapsuleButton {
            objectName: "noticeOverlay"
            width: parent.width
            size: "card"
            style: "secondary"
            label: "loading overlay"
            onPressed: {
                account.postLoadingOverlay(true)
                overlayEnd.start()
            }
        }
    }
    Timer { id: overlayEnd; interval: 2000; onTriggered: account.postLoadingOverlay(false) }
}
