import QtQuick
import QtQuick.Controls
import ".."
import "../kit"

// The network settings page ("/network_setting"): title "settings" with a back button and the
// VPN section's endpoint panel, the service endpoints the host holds (kind, then the address or
// the domain with its IP and port), at most 640 wide. Reachable also while an update is forced.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "NetworkSettingPage"
    color: Theme.pageSurface
    function t(key) { return shell.revision >= 0 ? shell.tr(key, {}) : "" }
    Component.onCompleted: account.loadNetworkEndpoints()

    PageTopBar {
        id: bar
        objectName: "networkSettingTopBar"
        width: parent.width
        title: page.t("settings")
        onBack: shell.go("/setting")
    }
    Flickable {
        id: bodyFlick
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        contentHeight: body.height
        clip: true
        ConstrainedPageBody {
            id: body
            // 640 of content at most.
            width: bodyFlick.width
            height: Math.max(bodyFlick.height, implicitHeight)
            topPadding: 16
            bottomPadding: 32
            Column {
                id: column
                objectName: "networkSettingContent"
                width: parent.width
                spacing: 12
                SectionCaption { objectName: "networkSettingSection"; width: parent.width; text: page.t("vpn") }
                Rectangle {
                    objectName: "endpointInfoPanel"
                    width: parent.width
                    height: endpoints.height + 24
                    radius: 16
                    color: Theme.groupSurface
                    Column {
                        id: endpoints
                        x: 16; y: 12
                        width: parent.width - 32
                        spacing: 12
                        Repeater {
                            model: account.networkEndpoints
                            delegate: Column {
                                objectName: "endpointInfo_" + index
                                width: endpoints.width
                                spacing: 4
                                KitText { objectName: "endpointInfoKind_" + index; width: parent.width; text: modelData.kind; textStyle: KitStyles.rowTitle; color: "white" }
                                KitText {
                                    objectName: "endpointInfoUrl_" + index
                                    visible: modelData.url !== ""
                                    width: parent.width
                                    text: modelData.url
                                    textStyle: KitStyles.rowDetail
                                    color: Theme.secondaryText
                                    wrapMode: Text.WrapAnywhere
                                }
                                KitText {
                                    objectName: "endpointInfoAddress_" + index
                                    visible: modelData.domain !== "" || modelData.ip !== ""
                                    width: parent.width
                                    text: [modelData.domain, modelData.ip, modelData.port].filter(function(s) { return s !== "" }).join("  ·  ")
                                    textStyle: KitStyles.rowDetail
                                    color: Theme.secondaryText
                                    wrapMode: Text.WrapAnywhere
                                }
                            }
                        }
                        // Nothing held by the host: a dash, never an invented entry.
                        KitText {
                            objectName: "endpointInfoNone"
                            visible: account.networkEndpointsLoaded && account.networkEndpoints.length === 0
                            text: "—"
                            color: Theme.secondaryText
                        }
                    }
                }
                VpnEndpointField { width: parent.width }
            }
        }
    }
}
