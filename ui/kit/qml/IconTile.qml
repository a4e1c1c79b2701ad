import QtQuick
import ".."

// A 32 × 32 rounded tile; tone "neutral", "green" or "red"; a disabled tile dims its icon.
Rectangle {
    id: root
    property string icon: ""
    property string tone: "neutral"
    property bool enabledLook: true
    width: 32; height: 32; radius: 8
    color: tone === "green" ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.16)
        : tone === "red" ? Qt.rgba(1, 0.271, 0.227, 0.16) : Theme.darkGrey
    PlainText {
        anchors.centerIn: parent
        text: root.icon
        font.pixelSize: 16
        color: !root.enabledLook ? Theme.tertiaryText
            : root.tone === "green" ? Theme.accent : root.tone === "red" ? Theme.destructive : "white"
    }
}
