import QtQuick
import Tavo.Kit 1.0
import "../kit"
import ".."

// "/add_vpn_config": explains what the system asks while the host asks for the VPN
// permission; the answer moves App on by itself, so the page has no buttons.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "VpnConfigPromptPage"
    color: "black"
    function t(key) { return shell.revision >= 0 ? shell.tr(key) : "" }
    Component.onCompleted: vpnPermission.pageShown()

    StarField {
        objectName: "vpnConfigBackground"
        anchors.fill: parent
        backgroundColor: "black"
        starColor: "white"
        starCount: 60
    }
    Flickable {
        anchors.fill: parent
        contentHeight: column.height + 48
        clip: true
        Column {
            id: column
            width: Math.min(560, page.width - 48)
            x: (page.width - width) / 2
            Item { width: 1; height: 48 }
            KitText {
                objectName: "vpnConfigAllowTitle"
                width: parent.width
                text: page.t("vpn_config_allow_title")
                textStyle: ({ size: 22, weight: Font.Bold, lineHeight: 1.3, spacing: 0 })
                color: Theme.accent
                wrapMode: Text.Wrap
                maximumLineCount: 4
            }
            Item { width: 1; height: 24 }
            KitText {
                objectName: "vpnConfigAllowDescription"
                width: parent.width
                text: page.t("vpn_config_allow_description")
                color: "white"
                wrapMode: Text.Wrap
                maximumLineCount: 20
            }
            Item { width: 1; height: 24 }
        }
    }
}
