import QtQuick
import "../kit"
import ".."

// "/add_vpn_config_retry": after a refused VPN permission, how to allow it, a button that asks
// again, and a close button that skips the step.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "VpnConfigRetryPage"
    color: "black"
    function t(key) { return shell.revision >= 0 ? shell.tr(key) : "" }
    function pieces(key) { return shell.revision >= 0 ? vpnPermission.stepPieces(key) : ["", "", ""] }
    readonly property var bodyStyle: ({ size: 16, weight: Font.Normal, lineHeight: 1.4, spacing: 0 })
    // Below the frameless window's title bar, whose window buttons also sit at the top right.
    readonly property real topInset: shell.layout === "desktop" ? 44 : 0

    CloseIconButton {
        objectName: "vpnConfigRetryClose"
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: page.topInset + 8
        anchors.rightMargin: 8
        z: 2
        onPressed: vpnPermission.skip()
    }
    Flickable {
        anchors.top: parent.top
        anchors.bottom: retryButton.top
        anchors.bottomMargin: 16
        width: parent.width
        contentHeight: column.height + 24
        clip: true
        Column {
            id: column
            width: Math.min(560, page.width - 48)
            x: (page.width - width) / 2
            y: page.topInset + 56
            spacing: 16
            KitText {
                objectName: "vpnConfigRetryTitle"
                width: parent.width
                text: page.t("vpn_config_retry_title")
                textStyle: ({ size: 22, weight: Font.Bold, lineHeight: 1.3, spacing: 0 })
                color: Theme.accent
                wrapMode: Text.Wrap
                maximumLineCount: 4
            }
            Repeater {
                model: ["add_vpn_config_retry1", "add_vpn_config_retry2", "add_vpn_config_retry3"]
                delegate: Text {
                    objectName: "vpnConfigRetryStep"
                    width: column.width
                    readonly property var parts: index === 0 ? ["", page.t(modelData), ""] : page.pieces(modelData)
                    function esc(s) { return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;") }
                    // The accent piece: the whole first step, the middle piece of the others.
                    textFormat: Text.StyledText
                    // Rich text folds runs of spaces: the bullet's four on each side stay as
                    // non-breaking ones.
                    text: "&nbsp;&nbsp;&nbsp;&nbsp;\u2022&nbsp;&nbsp;&nbsp;&nbsp;" + esc(parts[0])
                          + (parts[1] !== "" ? "<font color=\"" + Theme.accent + "\">" + esc(parts[1]) + "</font>" : "")
                          + esc(parts[2])
                    color: index === 0 ? Theme.accent : "white"
                    font.pixelSize: page.bodyStyle.size
                    font.family: Theme.bodyFont
                    wrapMode: Text.Wrap
                    // The plain text, for checks.
                    property string label: "    \u2022    " + parts[0] + parts[1] + parts[2]
                }
            }
            KitText {
                objectName: "vpnConfigRetryDescription"
                width: parent.width
                text: page.t("vpn_config_retry_description")
                color: Theme.secondaryText
                wrapMode: Text.Wrap
                maximumLineCount: 10
            }
        }
    }
    Rectangle {
        id: retryButton
        objectName: "vpnConfigRetryButton"
        property string label: page.t("vpn_config_retry_button")
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 24
        height: 52
        radius: 26
        color: retryMouse.pressed ? Qt.darker(Theme.accent, 1.2) : Theme.accent
        KitText {
            anchors.centerIn: parent
            text: retryButton.label
            color: "black"
            textStyle: ({ size: 17, weight: Font.DemiBold, lineHeight: 1.2, spacing: 0 })
        }
        MouseArea { id: retryMouse; anchors.fill: parent; onClicked: vpnPermission.retry() }
    }
}
