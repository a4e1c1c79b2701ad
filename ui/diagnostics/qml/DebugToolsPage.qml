import QtQuick
import ".."
import "../kit"
import "../bridges"
import "../home"

// The VPN console (route "/debug"): console commands go to the tunnel engine through the host
// ("tunnel.command"); what the engine prints comes back as "command.output" and is shown below
// the echoed command. Fixed English texts (a developer page).
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "DebugToolsPage"
    color: Theme.pageSurface

    PageTopBar {
        id: bar
        objectName: "debugTopBar"
        width: parent.width
        title: "Debug"
        // Under a preview (a plain page over this one) the preview's header is the one shown.
        enabled: !cardsPreview.active && !preview.active
        onBack: if (!shell.pop()) shell.go("/setting")
        Row {
            objectName: "debugActions"
            spacing: 4
            CircleIconButton {
                objectName: "debugNoticesPreview"
                icon: "\u{1F514}"
                tooltip: "Notices preview"
                onPressed: preview.active = true
            }
            CircleIconButton {
                objectName: "debugHomeCardsPreview"
                icon: "\u25A6"
                tooltip: "Home cards preview"
                onPressed: cardsPreview.active = true
            }
            TavoButton {
                objectName: "consoleWrapToggle"
                label: consolePane.wrapLabel
                anchors.verticalCenter: parent.verticalCenter
                buttonHeight: 36
                labelSize: 14
                onActivated: consolePane.toggleWrap()
            }
        }
    }
    ConsolePane {
        objectName: "debugConsole"
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 16
        desktop: shell.layout !== "mobile"
    }
    // The home cards preview, a plain page over the console (not a route).
    Loader {
        id: cardsPreview
        anchors.fill: parent
        active: false
        sourceComponent: HomeCardsPreview { onBack: cardsPreview.active = false }
    }
    // The notices preview, a plain page over the console (not a route).
    Loader {
        id: preview
        anchors.fill: parent
        active: false
        sourceComponent: NoticesPreviewPage { onBack: preview.active = false }
    }
}
