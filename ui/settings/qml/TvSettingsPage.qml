import QtQuick
import ".."
import "../kit"
import "../account"

// The TV settings page: the top bar with the settings tab current, the list of rows on the
// left and, on the right, the panel of the current row. The list follows the sign-in and the
// debug tools; a row no longer offered falls back to the account row.
TvPageBackdrop {
    id: page
    objectName: "page"
    property string pageName: "TvSettingsPage"
    anchors.fill: parent
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    readonly property var items: settingsState.tvItems
    property string wished: "account"
    readonly property string current: items.indexOf(wished) >= 0 ? wished : "account"
    Component.onCompleted: { settingsState.pageShown(true); accountRow.forceActiveFocus() }
    Component.onDestruction: settingsState.pageShown(false)
    readonly property var labels: ({
        homeDisplay: "settings_home_display", appsServices: "settings_apps_services", socks5: "socks5_proxy",
        mesh: "mesh", language: "app_language", invite: "tv_invite_friends", help: "settings_help_feedback",
        about: "about_us" })
    readonly property var icons: ({
        homeDisplay: "\u25C9", appsServices: "\u25A6", socks5: "\u21C4", mesh: "\u2B21", language: "\u6587",
        invite: "\u2709", help: "?", about: "\u24D8", debug: "\u2699" })
    function valueOf(item) {
        if (item === "socks5") return t(settingsState.socks5Enabled ? "on" : "off")
        if (item === "mesh") return t(settingsState.meshEnabled ? "on" : "off")
        if (item === "language") return settingsState.languageLabel
        return ""
    }
    function focusPanel() { panel.forceActiveFocus() }
    // The list's rows by item, for the up and down keys.
    property var rowFor: ({})
    function step(item, d) {
        const i = items.indexOf(item) + d
        if (i < 0) { settingsTab.forceActiveFocus(); return }
        if (i >= items.length) return
        const r = i === 0 ? accountRow : rowFor[items[i]]
        if (r) r.forceActiveFocus()
    }

    // The top bar: logo, the two mode tabs, and the settings tab (current).
    Row {
        id: topBar
        objectName: "tvTopBar"
        x: 48; y: 28
        height: 40
        spacing: 6
        Rectangle {
            width: 40; height: 40; radius: 20; color: Theme.darkGrey
            Image { anchors.centerIn: parent; width: 20; height: 20; sourceSize: Qt.size(40, 40); source: "qrc:/assets/images/global/tavo-g-original.svg" }
        }
        Item { width: 16; height: 1 }
        Rectangle { width: 1; height: 24; color: Theme.midGrey; anchors.verticalCenter: parent.verticalCenter }
        TvNavTab { id: safeTab; objectName: "tvTab_safe"; label: page.t("home_safe_short"); emphasisedLabel: page.t("home_safe_mode"); onActivated: shell.go("/home?view=safe"); KeyNavigation.down: accountRow; KeyNavigation.right: fastTab }
        TvNavTab { id: fastTab; objectName: "tvTab_fast"; label: page.t("home_fast_short"); emphasisedLabel: page.t("home_fast_mode"); onActivated: shell.go("/home?view=fast"); KeyNavigation.down: accountRow; KeyNavigation.right: settingsTab }
    }
    TvNavTab {
        id: settingsTab
        objectName: "tvTab_settings"
        anchors.right: parent.right; anchors.rightMargin: 48
        y: 28
        label: page.t("settings")
        selected: true
        KeyNavigation.down: accountRow
    }

    Flickable {
        id: list
        objectName: "tvSettingsList"
        x: 48; y: 100
        width: 320
        height: parent.height - y - 28
        contentHeight: listColumn.height
        clip: false
        Column {
            id: listColumn
            width: parent.width
            spacing: 2
            FocusPressable {
                id: accountRow
                objectName: "tvSettingsRow_account"
                width: parent.width
                height: 66
                scaleOrigin: Item.Left
                readonly property bool checked: page.current === "account"
                onActiveFocusChanged: if (activeFocus) page.wished = "account"
                onActivated: settingsState.signedIn ? page.focusPanel() : shell.go("/login")
                KeyNavigation.up: settingsTab
                KeyNavigation.right: panel
                Keys.onDownPressed: page.step("account", 1)
                Rectangle {
                    anchors.fill: parent
                    radius: 12
                    color: accountRow.focused ? "white" : accountRow.checked ? Theme.darkGrey : "transparent"
                    border.width: accountRow.focused ? 2 : 0
                    border.color: "white"
                    Row {
                        x: 12
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 14
                        Rectangle {
                            width: 40; height: 40; radius: 20; color: Theme.midGrey
                            PlainText { anchors.centerIn: parent; text: "\u263A"; font.pixelSize: 20; color: "white" }
                        }
                        PlainText {
                            objectName: "tvAccountTitle"
                            width: accountRow.width - 90
                            anchors.verticalCenter: parent.verticalCenter
                            text: settingsState.signedIn && settingsState.email !== "" ? settingsState.email : page.t("sign_in_sign_up")
                            font.pixelSize: 16; font.weight: Font.Medium
                            wrapMode: Text.NoWrap; elide: Text.ElideRight
                            color: accountRow.focused ? "black" : "white"
                        }
                    }
                }
            }
            Repeater {
                model: page.items.filter(function(i) { return i !== "account" })
                delegate: Column {
                    width: listColumn.width
                    readonly property string item: modelData
                    PlainText {
                        objectName: "tvGroupHeader_" + (item === "homeDisplay" ? "preferences" : "other")
                        visible: item === "homeDisplay" || item === "invite" || (item === "help" && page.items.indexOf("invite") < 0)
                        topPadding: 14; bottomPadding: 6; leftPadding: 12
                        width: parent.width
                        text: page.t(item === "homeDisplay" ? "home_preferences" : "tv_settings_other")
                        font.pixelSize: 12; color: Theme.midGrey; maximumLineCount: 2
                    }
                    TvRow {
                        id: row
                        objectName: "tvSettingsRow_" + item
                        width: parent.width
                        implicitHeight: 36
                        focusScale: 1.06
                        scaleOrigin: Item.Left
                        readonly property bool checked: page.current === item
                        title: item === "debug" ? "Debug" : page.t(page.labels[item])
                        leadingIcon: page.icons[item] || ""
                        trailing: page.valueOf(item) !== "" ? "text" : ""
                        valueText: page.valueOf(item)
                        background: checked ? Theme.darkGrey : "transparent"
                        onActiveFocusChanged: if (activeFocus) page.wished = item
                        onRowActivated: page.focusPanel()
                        KeyNavigation.right: panel
                        Keys.onUpPressed: page.step(item, -1)
                        Keys.onDownPressed: page.step(item, 1)
                        Component.onCompleted: page.rowFor[item] = row
                    }
                }
            }
        }
    }

    // The panel of the current row.
    FocusScope {
        id: panel
        objectName: "tvSettingsPanel"
        x: list.x + list.width + 20
        y: 100
        width: Math.min(420, parent.width - x - 48)
        height: parent.height - y - 28
        Keys.onLeftPressed: accountRow.forceActiveFocus()
        onActiveFocusChanged: if (activeFocus && panelLoader.item && panelLoader.item.firstFocus) panelLoader.item.firstFocus.forceActiveFocus()
        Loader {
            id: panelLoader
            width: parent.width
            sourceComponent: page.current === "about" ? aboutPanel : page.current === "socks5" ? socksPanel
                : page.current === "mesh" ? meshPanel : page.current === "homeDisplay" ? homePanel
                : page.current === "language" ? languagePanel : page.current === "account" ? accountPanel : titlePanel
        }
    }

    component PanelTitle: PlainText { width: parent ? parent.width : 420; font.pixelSize: 24; font.weight: Font.Medium; maximumLineCount: 2; color: "white" }
    component PanelText: PlainText { property bool error: false; width: parent ? parent.width : 420; font.pixelSize: 14; color: error ? Theme.destructive : Theme.lightGrey }
    component ValueLine: PlainText { property bool usable: true; width: parent ? parent.width : 420; font.pixelSize: 26; font.weight: Font.Medium; font.letterSpacing: 0.5; font.strikeout: !usable; color: usable ? "white" : Theme.midGrey }

    Component {
        id: aboutPanel
        Column {
            objectName: "tvAboutPanel"
            spacing: 12
            property Item firstFocus: termsTile
            PanelTitle { objectName: "tvAboutTitle"; text: page.t("about_us") }
            Rectangle {
                width: parent.width; height: Math.max(48, versionRow.height + 24); radius: 12; color: Theme.darkGrey
                Row {
                    id: versionRow
                    x: 16; anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - 32
                    PlainText { objectName: "tvAboutVersion"; width: parent.width / 2; text: page.t("about_version") + " " + settingsState.version + " (" + settingsState.buildNumber + ")"; font.pixelSize: 15; color: "white" }
                    PlainText { objectName: "tvAboutUpdate"; width: parent.width / 2; horizontalAlignment: Text.AlignRight; maximumLineCount: 4; text: settingsState.canUpgrade ? page.t("about_new_version") : page.t("about_up_to_date"); font.pixelSize: 13; color: Theme.lightGrey }
                }
            }
            TvRow { id: termsTile; objectName: "tvAboutTerms"; width: parent.width; title: page.t("terms_of_service"); trailing: "value"; onRowActivated: shell.go("/protocol/terms_of_service"); KeyNavigation.down: privacyTile }
            TvRow { id: privacyTile; objectName: "tvAboutPrivacy"; width: parent.width; title: page.t("privacy_term"); trailing: "value"; onRowActivated: shell.go("/protocol/privacy_term") }
        }
    }
    Component {
        id: socksPanel
        Column {
            objectName: "tvSocks5Panel"
            spacing: 12
            property Item firstFocus: socksTile
            readonly property var usable: settingsState.socks5Usable
            readonly property var unusable: settingsState.socks5Unusable
            PanelTitle { text: page.t("socks5_proxy") }
            PanelText { text: page.t("socks5_proxy_description") }
            TvRow { id: socksTile; objectName: "tvSocks5Switch"; width: parent.width; title: page.t("socks5_proxy"); trailing: "switch"; switchOn: settingsState.socks5Enabled
                    onRowActivated: { const on = !settingsState.socks5Enabled; if (on && !settingsState.signedIn) shell.go("/login"); else settingsState.switchSocks5Tv(on) } }
            PanelText { visible: settingsState.socks5Enabled; text: page.t("socks5_proxy_tip") }
            PanelText { visible: settingsState.socks5Enabled && settingsState.socks5Runtime === "pending"; text: page.t("socks5_proxy_pending") }
            PanelText { visible: settingsState.socks5Enabled && settingsState.socks5Runtime === "failed"; error: true; text: page.t("socks5_proxy_error") }
            PanelText { visible: settingsState.socks5Enabled && !settingsState.socks5HasAddresses; text: page.t("socks5_proxy_no_address") }
            PanelText { visible: settingsState.socks5Enabled && settingsState.socks5HasAddresses && parent.unusable.length > 0 && parent.usable.length > 0; text: page.t("socks5_proxy_available") }
            Repeater { model: settingsState.socks5Enabled && settingsState.socks5HasAddresses ? settingsState.socks5TvUsable : []; delegate: ValueLine { objectName: "tvSocks5Address_" + index; text: modelData } }
            PanelText { visible: settingsState.socks5Enabled && settingsState.socks5HasAddresses && parent.unusable.length > 0; error: true; text: page.t("socks5_proxy_unavailable") }
            Repeater { model: settingsState.socks5Enabled && settingsState.socks5HasAddresses ? settingsState.socks5TvUnusable : []; delegate: ValueLine { usable: false; text: modelData } }
        }
    }
    Component {
        id: meshPanel
        Column {
            objectName: "tvMeshPanel"
            spacing: 12
            property Item firstFocus: meshTile
            readonly property string card: settingsState.meshCard
            PanelTitle { text: page.t("mesh") }
            PanelText { text: page.t("mesh_description") }
            TvRow { id: meshTile; objectName: "tvMeshSwitch"; width: parent.width; title: page.t("mesh"); trailing: "switch"; switchOn: settingsState.meshEnabled
                    onRowActivated: settingsState.switchMesh(!settingsState.meshEnabled) }
            PanelText { visible: parent.card === "pending"; text: page.t("mesh_pending") }
            PanelText { visible: parent.card === "connecting"; text: page.t("mesh_connecting") }
            PanelText { visible: parent.card === "ready"; text: page.t("mesh_my_address"); color: "white" }
            ValueLine { objectName: "tvMeshAddress"; visible: parent.card === "ready"; text: settingsState.meshAddress }
            PanelText { visible: parent.card === "ready"; text: page.t("mesh_ready_tip") }
            PanelText { visible: parent.card === "ready"; text: page.t("mesh_localhost_notice") }
            PanelText { visible: parent.card === "failed"; error: true; text: page.t("mesh_error") }
        }
    }
    Component {
        id: homePanel
        Column {
            objectName: "tvHomeDisplayPanel"
            spacing: 12
            property Item firstFocus: liveTile
            PanelTitle { text: page.t("settings_home_display") }
            TvRow { id: liveTile; objectName: "tvLiveTrafficSwitch"; width: parent.width; title: page.t("home_live_traffic"); subtitle: page.t("tv_home_display_live_traffic_hint")
                    trailing: "switch"; switchOn: settingsState.showLiveTraffic; onRowActivated: settingsState.switchLiveTraffic(!settingsState.showLiveTraffic) }
        }
    }
    Component {
        id: languagePanel
        Column {
            objectName: "tvLanguagePanel"
            spacing: 4
            property Item firstFocus: langRepeater.count > 0 ? langRepeater.itemAt(0) : null
            PanelTitle { text: page.t("app_language") }
            Item { width: 1; height: 8 }
            Repeater {
                id: langRepeater
                model: settingsState.languages
                delegate: TvRow {
                    objectName: "tvLanguage_" + (modelData.locale === "" ? "system" : modelData.locale)
                    width: parent.width
                    title: modelData.label
                    trailing: "radio"
                    selected: modelData.current
                    readonly property bool checked: modelData.current
                    background: modelData.current ? Theme.darkGrey : "transparent"
                    onRowActivated: settingsState.selectLanguage(modelData.locale)
                }
            }
        }
    }
    Component {
        id: accountPanel
        Column {
            objectName: "tvAccountPanel"
            property Item firstFocus: null
            AccountPane { width: parent.width }
        }
    }
    Component {
        id: titlePanel
        Column {
            property Item firstFocus: null
            PanelTitle { objectName: "tvPanelTitle"; text: page.current === "debug" ? "Debug" : page.t(page.labels[page.current] || "") }
        }
    }
}
