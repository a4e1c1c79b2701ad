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
                // The VPN endpoint field: the same list as one numbered block per endpoint, in an
                // outlined read-only field the user can select and copy from; shown once it holds one.
                Item {
                    objectName: "vpnEndpointField"
                    visible: account.networkEndpointsText !== ""  // no empty box while nothing is held
                    width: parent.width
                    height: visible ? fieldText.height + 30 : 0
                    Rectangle {
                        anchors.fill: parent
                        anchors.topMargin: 8
                        radius: 8
                        color: "transparent"
                        border.width: 1
                        border.color: Theme.secondaryText
                    }
                    Rectangle {
                        x: 10; y: 0
                        width: fieldLabel.implicitWidth + 8
                        height: fieldLabel.implicitHeight
                        color: Theme.pageSurface
                        KitText {
                            id: fieldLabel
                            objectName: "vpnEndpointFieldLabel"
                            x: 4
                            text: shell.revision >= 0 ? shell.tr("custom_base_url_label", { type: "VPN" }) : ""
                            textStyle: KitStyles.rowDetail
                            color: Theme.secondaryText
                        }
                    }
                    TextEdit {
                        id: fieldText
                        objectName: "vpnEndpointFieldText"
                        x: 14; y: 22
                        width: parent.width - 28
                        text: account.networkEndpointsText
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.WrapAnywhere
                        color: "white"
                        font.pixelSize: 14
                    }
                }
            }
        }
    }
}
