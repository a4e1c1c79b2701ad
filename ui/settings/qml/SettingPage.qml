import QtQuick
import QtQuick.Controls
import ".."
import "../kit"
import "../account"
import "../diagnostics"

// The settings page ("/setting", and the settings tab): language, the VPN cards (network lock;
// SOCKS5 proxy and mesh with the debug tools), apps and services, home display, the advanced
// block with the debug tools, and the account block when signed in. Every switch shows the
// stored value, which follows what the host reports; a move only asks for a change.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "SettingPage"
    property bool tab: false
    color: Theme.pageSurface
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    readonly property var rows: settingsState.rows
    function has(row) { return rows.indexOf(row) >= 0 }
    Component.onCompleted: settingsState.pageShown(true)
    Component.onDestruction: settingsState.pageShown(false)

    // The block list of the current location; unblocking asks the app's confirmation sheet first.
    BlockListHost { id: blockListHost }

    PageTopBar {
        id: bar
        objectName: "settingsTopBar"
        width: parent.width
        title: page.t("home_preferences")
        // The settings tab is a root of the tabbed frame: no back control at all.
        hasBack: !page.tab
        backShown: !page.tab
        // Opened without a page to return to (a link, a restart): the settings tab it belongs to.
        onBack: if (!shell.pop()) shell.go("/settings")
        DataCollectionMarkerButton {}
    }
    Flickable {
        id: flick
        objectName: "settingsList"
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        contentHeight: body.height
        clip: true
        ConstrainedPageBody {
            id: body
            // 640 of content at most.
            width: flick.width
            height: Math.max(flick.height, implicitHeight)
            topPadding: 0
            bottomPadding: 48
            Column {
                id: column
                width: parent.width
                spacing: 12

                GroupedSection {
                    objectName: "section_language"
                    width: parent.width
                    ListRow {
                        objectName: "languageRow"
                        title: page.t("app_language")
                        value: settingsState.languageLabel
                        leading: Component { PlainText { text: "Aa"; font.pixelSize: 16; font.bold: true; color: Theme.secondaryText } }
                        leadingWidth: 48
                        trailing: "chevron"
                        onTapped: shell.go("/language_select")
                    }
                }

                SectionCaption { objectName: "sectionHeader_vpn"; width: parent.width; text: page.t("vpn") }
                SettingsSwitchCard {
                    objectName: "networkLockCard"
                    width: parent.width
                    title: page.t("network_lock")
                    description: page.t("network_lock_description")
                    on: settingsState.networkLock
                    onSwitched: function(v) { settingsState.switchNetworkLock(v) }
                    InfoBox {
                        objectName: "networkLockTip"
                        visible: settingsState.networkLock
                        width: parent.width
                        KitText { objectName: "networkLockTipText"; width: parent.width; text: page.t("network_lock_tip"); textStyle: KitStyles.footnote; color: Theme.secondaryText; wrapMode: Text.Wrap; maximumLineCount: 8 }
                    }
                }
                SettingsSwitchCard {
                    objectName: "socks5Card"
                    visible: page.has("socks5")
                    width: parent.width
                    title: page.t("socks5_proxy")
                    description: page.t("socks5_proxy_description")
                    on: settingsState.socks5Enabled
                    onSwitched: function(v) { settingsState.switchSocks5(v) }
                    InfoBox {
                        id: socksBox
                        objectName: "socks5Box"
                        visible: settingsState.socks5Enabled
                        width: parent.width
                        readonly property string runtime: settingsState.socks5Runtime
                        readonly property var usable: settingsState.socks5Usable
                        readonly property var unusable: settingsState.socks5Unusable
                        TipLine { objectName: "socks5Tip"; text: page.t("socks5_proxy_tip") }
                        TipLine { objectName: "socks5Pending"; visible: socksBox.runtime === "pending"; text: page.t("socks5_proxy_pending") }
                        TipLine { objectName: "socks5Error"; visible: socksBox.runtime === "failed"; error: true; text: page.t("socks5_proxy_error") }
                        TipLine { objectName: "socks5NoAddress"; visible: !settingsState.socks5HasAddresses; text: page.t("socks5_proxy_no_address") }
                        TipLine {
                            objectName: "socks5Available"
                            visible: settingsState.socks5HasAddresses && socksBox.unusable.length > 0 && socksBox.usable.length > 0
                            text: page.t("socks5_proxy_available")
                        }
                        Repeater {
                            model: settingsState.socks5HasAddresses ? socksBox.usable : []
                            delegate: AddressLine {
                                objectName: "socks5Address_" + index
                                text: modelData
                                onCopy: settingsState.copyLine(modelData, "notice_socks5_proxy_copied")
                            }
                        }
                        TipLine {
                            objectName: "socks5Unavailable"
                            visible: settingsState.socks5HasAddresses && socksBox.unusable.length > 0
                            error: true
                            text: page.t("socks5_proxy_unavailable")
                        }
                        Repeater {
                            model: settingsState.socks5HasAddresses ? socksBox.unusable : []
                            delegate: AddressLine { objectName: "socks5Unusable_" + index; text: modelData; usable: false }
                        }
                    }
                }
                SettingsSwitchCard {
                    objectName: "meshCard"
                    visible: page.has("mesh")
                    width: parent.width
                    title: page.t("mesh")
                    description: page.t("mesh_description")
                    on: settingsState.meshEnabled
                    onSwitched: function(v) { settingsState.switchMesh(v) }
                    InfoBox {
                        id: meshBox
                        objectName: "meshBox"
                        visible: settingsState.meshCard !== ""
                        width: parent.width
                        readonly property string card: settingsState.meshCard
                        TipLine { objectName: "meshPending"; visible: meshBox.card === "pending"; text: page.t("mesh_pending") }
                        Row {
                            visible: meshBox.card === "connecting"
                            spacing: 10
                            LoadingAnimation { objectName: "meshConnectingSpinner"; width: 14; height: 14; anchors.verticalCenter: parent.verticalCenter }
                            TipLine { objectName: "meshConnecting"; width: 400; text: page.t("mesh_connecting") }
                        }
                        TipLine { objectName: "meshMyAddress"; visible: meshBox.card === "ready"; text: page.t("mesh_my_address") }
                        AddressLine {
                            objectName: "meshAddress"
                            visible: meshBox.card === "ready"
                            big: true
                            text: settingsState.meshAddress
                            copyable: settingsState.meshAddress !== ""
                            onCopy: settingsState.copyLine(settingsState.meshAddress, "notice_mesh_copied")
                        }
                        TipLine { objectName: "meshReadyTip"; visible: meshBox.card === "ready"; text: page.t("mesh_ready_tip") }
                        TipLine { objectName: "meshLocalhost"; visible: meshBox.card === "ready"; text: page.t("mesh_localhost_notice") }
                        TipLine { objectName: "meshError"; visible: meshBox.card === "failed"; error: true; text: page.t("mesh_error") }
                    }
                }

                SectionCaption { objectName: "sectionHeader_apps"; width: parent.width; text: page.t("settings_apps_services") }
                GroupedSection {
                    width: parent.width
                    ListRow {
                        objectName: "blockListRow"
                        title: page.t("home_app_blacklist_location")
                        subtitle: page.t("home_app_blacklist_summary")
                        leading: Component { PlainText { text: "\u26D4"; font.pixelSize: 18; color: Theme.secondaryText } }
                        leadingWidth: 48
                        trailing: "chevron"
                        onTapped: blockListHost.open()
                    }
                }

                SectionCaption { objectName: "sectionHeader_home"; width: parent.width; text: page.t("settings_home_display") }
                GroupedSection {
                    width: parent.width
                    ListRow {
                        objectName: "liveTrafficRow"
                        title: page.t("home_live_traffic")
                        trailing: "switch"
                        switchOn: settingsState.showLiveTraffic
                        checked: settingsState.showLiveTraffic
                        onSwitchToggled: function(v) { settingsState.switchLiveTraffic(v) }
                        onTapped: settingsState.switchLiveTraffic(!settingsState.showLiveTraffic)
                    }
                }

                SectionCaption { objectName: "sectionHeader_advanced"; visible: page.has("advanced"); width: parent.width; text: page.t("settings_advanced") }
                DebugToolPanel { objectName: "advancedBlock"; width: parent.width }

                Item { width: 1; height: 20; visible: page.has("account") }
                AccountPane { visible: page.has("account"); width: parent.width }
            }
        }
    }

    // A card: title, description and a switch, with what follows it below.
    component SettingsSwitchCard: Rectangle {
        id: card
        property string title: ""
        property string description: ""
        property bool on: false
        property bool checked: on
        signal switched(bool value)
        default property alias extra: extraColumn.data
        implicitHeight: inner.height + 28
        height: implicitHeight
        radius: 14
        color: Theme.groupSurface
        Column {
            id: inner
            x: 16; y: 14
            width: card.width - 32
            spacing: 12
            Item {
                width: parent.width
                height: Math.max(textColumn.height, sw.height)
                Column {
                    id: textColumn
                    anchors.left: parent.left
                    width: parent.width - sw.width - 12
                    spacing: 4
                    KitText { objectName: "cardTitle"; width: parent.width; text: card.title; textStyle: KitStyles.rowTitle; color: "white" }
                    KitText { width: parent.width; text: card.description; textStyle: KitStyles.footnote; color: Theme.secondaryText; wrapMode: Text.Wrap; maximumLineCount: 6 }
                }
                KitSwitch {
                    id: sw
                    objectName: card.objectName + "Switch"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    on: card.on
                    onToggled: function(v) { card.switched(v) }
                }
            }
            Column { id: extraColumn; width: parent.width; spacing: 12 }
        }
    }
    component InfoBox: Rectangle {
        default property alias lines: box.data
        implicitHeight: box.height + 24
        height: visible ? implicitHeight : 0
        radius: 10
        color: Qt.rgba(1, 1, 1, 0.05)
        Column { id: box; x: 12; y: 12; width: parent.width - 24; spacing: 10 }
    }
    component TipLine: KitText {
        property bool error: false
        width: parent ? parent.width : 400
        textStyle: KitStyles.footnote
        color: error ? Theme.destructive : Theme.secondaryText
        wrapMode: Text.Wrap
        maximumLineCount: 8
    }
    component AddressLine: Row {
        id: line
        property string text: ""
        property bool usable: true
        property bool big: false
        property bool copyable: usable
        signal copy()
        spacing: 8
        KitText {
            objectName: line.objectName + "Text"
            anchors.verticalCenter: parent.verticalCenter
            text: line.text
            font.pixelSize: line.big ? 18 : 13
            font.weight: line.usable ? Font.Bold : textStyle.weight
            font.strikeout: !line.usable
            color: line.usable ? "white" : Theme.tertiaryText
        }
        Rectangle {
            objectName: line.objectName + "Copy"
            visible: line.copyable && line.usable
            width: 26; height: 22; radius: 6
            anchors.verticalCenter: parent.verticalCenter
            color: copyArea.pressed ? Qt.rgba(1, 1, 1, 0.15) : Qt.rgba(1, 1, 1, 0.08)
            PlainText { anchors.centerIn: parent; text: "\u2398"; font.pixelSize: 14; color: Theme.secondaryText }
            MouseArea { id: copyArea; anchors.fill: parent; onClicked: line.copy() }
        }
    }
}
