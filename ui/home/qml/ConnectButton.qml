import QtQuick
import "../kit"
import ".."
import "../settings/ShellScopes.js" as ShellScopes

// The desktop home's connect button: "connect" on green, a pulsing green "vpn_connecting",
// and "disconnect" on translucent grey with the connected-time counter above it. The connect
// shortcut's key cap shows beside the label while the pointer is over the button, inside the
// desktop shell scope only.
Rectangle {
    id: button
    objectName: "connectButton"
    readonly property string status: homePage.status
    // 0: the full width of its space; 1: a compact pill (the label plus 32, at least the counter
    // in a bar), aligned to the right; in between both sizes are interpolated.
    property real collapse: 0
    property bool inBar: false
    readonly property real c: Math.max(0, Math.min(1, collapse))
    readonly property real fullWidth: parent ? parent.width : 0
    readonly property real compactWidth: Math.min(fullWidth, Math.ceil(Math.max(compactMeasure.advanceWidth,
                                                  inBar && homePage.showCounter ? counterMeasure.advanceWidth : 0)) + 32)
    readonly property real expandedHeight: homePage.showCounter ? 54 : 50
    readonly property real compactHeight: inBar ? (homePage.showCounter ? 54 : 44) : 34
    width: c === 0 ? fullWidth : fullWidth + (compactWidth - fullWidth) * c
    height: expandedHeight + (compactHeight - expandedHeight) * c
    x: fullWidth - width
    TextMetrics { id: compactMeasure; text: homePage.connectLabel; font.pixelSize: 15; font.weight: Font.DemiBold; font.letterSpacing: -0.23 }
    TextMetrics { id: counterMeasure; text: "00:00:00"; font.pixelSize: 12; font.weight: Font.Medium }
    radius: 12
    property real sweep: 1
    // Connecting: between the dim green (#16BD8C at half opacity over #1C1C1E) and full #16BD8C.
    color: homePage.connectPulsing ? Qt.tint(Qt.rgba(25 / 255, 108.5 / 255, 85 / 255, 1), Qt.rgba(0.086, 0.741, 0.549, sweep))
                                   : homePage.connectBackground
    SequentialAnimation on sweep {
        running: homePage.connectPulsing
        loops: Animation.Infinite
        NumberAnimation { from: 0; to: 1; duration: 800; easing.type: Easing.InOutCubic }
        NumberAnimation { from: 1; to: 0; duration: 800; easing.type: Easing.InOutCubic }
        onRunningChanged: if (!running) button.sweep = 1
    }
    Column {
        anchors.centerIn: parent
        width: parent.width - 2 * (20 - 4 * button.c)
        spacing: 0
        ConnectedTimeCounter {
            objectName: "connectedTime"
            visible: homePage.showCounter && (button.inBar || button.c < 0.5)
            opacity: button.inBar ? 1 : Math.max(0, Math.min(1, 1 - 2 * button.c))
            width: parent.width
            color: Theme.accent
            fontSize: 12
            fontWeight: Font.Medium
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 6
            PlainText {
                id: label
                objectName: "connectLabel"
                text: shell.revision < 0 ? "" : homePage.connectLabel
                color: homePage.connectLabelColor
                font.pixelSize: 17 - 2 * button.c
                font.weight: Font.DemiBold
                font.letterSpacing: -0.43 + 0.2 * button.c
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
                width: Math.min(implicitWidth, button.width - 2 * (20 - 4 * button.c) - (hint.visible ? hint.width + 6 : 0))
            }
            ShortcutKeyCap {
                id: hint
                objectName: "connectKeyHint"
                anchors.verticalCenter: label.verticalCenter
                readonly property var scope: ShellScopes.findDesktopShellScope(button)
                visible: homePage.showKeyHint && scope !== null && button.c === 0
                onAccent: true
                text: homePage.keyHint
            }
        }
    }
    // Hover and the click cursor belong to the desktop home; elsewhere (the landscape bar) the
    // button only takes taps, and hovered stays false.
    readonly property bool inDesktopHome: hint.scope !== null
    MouseArea {
        objectName: "connectPointer"
        anchors.fill: parent
        hoverEnabled: button.inDesktopHome
        cursorShape: button.inDesktopHome ? Qt.PointingHandCursor : Qt.ArrowCursor
        onEntered: homePage.hovered = true
        onExited: homePage.hovered = false
        onClicked: homePage.pressConnect()
    }
}
