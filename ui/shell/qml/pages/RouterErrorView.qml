import QtQuick
import ".."
import "../kit"

// A location that matches no route: the page says so and offers the way back, where the user
// came from or the home: the header's back button (Escape runs it too) away from the TV, the
// back keys (Alt+Left, the Back key; Escape on the TV, whose remote has no pointer).
PageBase {
    id: page
    color: "black"
    readonly property bool tv: shell.layout === "tv"
    PageTopBar {
        id: bar
        objectName: "routerErrorTopBar"
        visible: !page.tv
        anchors { top: parent.top; left: parent.left; right: parent.right }
        onBack: shell.popOrGoHome()
    }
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
    Shortcut {
        sequences: [StandardKey.Back]
        enabled: !shell.loadingShown
        onActivated: shell.popOrGoHome()
    }
    Shortcut {
        sequences: ["Escape"]
        enabled: page.tv && !shell.loadingShown
        onActivated: shell.popOrGoHome()
    }
}
