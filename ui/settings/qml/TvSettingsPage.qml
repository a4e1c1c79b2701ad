import QtQuick
import Tavo.Kit 1.0
import QtQuick.Window
import ".."
import "../kit"
import "../skeins"
import "../account"
import "../diagnostics"

// The TV settings page: the top bar with the settings tab current, the list of rows on the
// left and, on the right, the panel of the current row. The list follows the sign-in and the
// debug tools; a row no longer offered falls back to the account row.
TvPageBackdrop {
    id: page
    objectName: "page"
    property string pageName: "TvSettingsPage"
    // The page moves the focus by the controls' places on screen: its left and right keys
    // are the visual directions in either reading direction.
    readonly property bool arrowsFollowLayout: true
    anchors.fill: parent
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    readonly property var items: settingsState.tvItems
    property string wished: "account"
    // Re-read whenever the list changes.
    readonly property string current: items.length >= 0 ? settingsState.tvCurrentItem(wished) : "account"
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
    // The remote's focus model: entering the panel focuses its top-left control; arrows move
    // to the nearest control that way (tvFocus.js), up past the top reaches the settings tab and
    // a backward move past the edge returns to the current row.
    readonly property bool rtl: LayoutMirroring.enabled
    readonly property string forward: rtl ? "left" : "right"
    property Item lastFocused: null
    function focusables(root) {
        const out = []
        function walk(it) {
            if (!it || !it.visible || !it.enabled) return
            if (it.activeFocusOnTab === true && it.width > 0 && it.height > 0) out.push(it)
            for (let i = 0; i < it.children.length; ++i) walk(it.children[i])
        }
        walk(root)
        return out
    }
    function sceneRect(it) {
        const p = it.mapToItem(null, 0, 0)
        return Qt.rect(p.x, p.y, it.width, it.height)
    }
    function focusPanel() {
        const items = focusables(panelLoader.item)
        const i = invite.focusEnter(items.map(sceneRect), page.rtl)
        if (i >= 0) items[i].forceActiveFocus()
        else panel.forceActiveFocus()
    }
    function movePanel(direction) {
        const cur = page.Window.activeFocusItem
        const items = focusables(panelLoader.item).filter(function(it) { return it !== cur })
        if (!cur || items.length === 0) return false
        const i = invite.focusMove(sceneRect(cur), items.map(sceneRect), direction, page.rtl)
        if (i < 0) return false
        items[i].forceActiveFocus()
        return true
    }
    function focusCurrentRow() { (page.current === "account" ? accountRow : (rowFor[page.current] || accountRow)).forceActiveFocus() }
    function inside(it, root) { for (let p = it; p; p = p.parent) if (p === root) return true; return false }
    Connections {
        target: page.Window.window
        function onActiveFocusItemChanged() {
            const it = page.Window.activeFocusItem
            if (it && (page.inside(it, list) || page.inside(it, panel))) page.lastFocused = it
        }
    }
    function fromTopBar() {
        if (page.lastFocused && page.lastFocused.visible && page.inside(page.lastFocused, page)) page.lastFocused.forceActiveFocus()
        else page.focusCurrentRow()
    }
    Keys.onPressed: function(e) {
        if (e.key !== Qt.Key_Escape && e.key !== Qt.Key_Back) return
        e.accepted = true
        const f = page.Window.activeFocusItem
        if (f === safeTab || f === fastTab || f === settingsTab) shell.go("/home")
        else settingsTab.forceActiveFocus()
    }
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
        anchors.left: parent.left; anchors.leftMargin: 48; y: 28
        height: 40
        spacing: 6
        Rectangle {
            width: 40; height: 40; radius: 20; color: Theme.darkGrey
            TintedImage { objectName: "tvTopBarLogo"; anchors.centerIn: parent; width: 20; height: 20; color: "white"; source: "qrc:/assets/images/global/tavo-g-original.svg" }
        }
        Item { width: 16; height: 1 }
        Rectangle { width: 1; height: 24; color: Theme.midGrey; anchors.verticalCenter: parent.verticalCenter }
        TvNavTab { id: safeTab; objectName: "tvTab_safe"; label: page.t("home_safe_short"); emphasisedLabel: page.t("home_safe_mode"); onActivated: shell.go("/home?view=safe"); Keys.onDownPressed: page.fromTopBar(); KeyNavigation.right: fastTab }
        TvNavTab { id: fastTab; objectName: "tvTab_fast"; label: page.t("home_fast_short"); emphasisedLabel: page.t("home_fast_mode"); onActivated: shell.go("/home?view=fast"); Keys.onDownPressed: page.fromTopBar(); KeyNavigation.right: settingsTab }
    }
    TvNavTab {
        id: settingsTab
        objectName: "tvTab_settings"
        anchors.right: parent.right; anchors.rightMargin: 48
        y: 28
        label: page.t("settings")
        selected: true
        Keys.onDownPressed: page.fromTopBar()
    }

    Flickable {
        id: list
        objectName: "tvSettingsList"
        anchors.left: parent.left; anchors.leftMargin: 48; y: 100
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
                Keys.onRightPressed: if (page.forward === "right") page.focusPanel()
                Keys.onLeftPressed: if (page.forward === "left") page.focusPanel()
                Keys.onDownPressed: page.step("account", 1)
                // Focused: a 2-wide white border and a soft drop shadow under the row; that is
                // its focus mark, so the TV focus outline leaves it.
                property bool kitNoFocusHighlight: true
                Repeater {
                    model: accountRow.focused ? 3 : 0
                    Rectangle {
                        required property int index
                        readonly property real spread: 3 * (index + 1)
                        x: -spread; y: 4 - spread
                        width: accountRow.width + 2 * spread; height: accountRow.height + 2 * spread
                        radius: 12 + spread
                        color: "black"
                        opacity: 0.18 * (3 - index) / 3
                    }
                }
                Rectangle {
                    anchors.fill: parent
                    radius: 12
                    color: accountRow.checked || accountRow.focused ? Theme.darkGrey : "transparent"
                    border.width: accountRow.focused ? 2 : 0
                    border.color: "white"
                    Row {
                        anchors.left: parent.left; anchors.leftMargin: 12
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
                            // Signed in: the account's e-mail, also when the session has none (no sign-in offer then).
                            text: settingsState.signedIn ? settingsState.email : page.t("sign_in_sign_up")
                            font.pixelSize: 16; font.weight: Font.Medium
                            wrapMode: Text.NoWrap; elide: Text.ElideRight
                            color: "white"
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
                        Keys.onRightPressed: if (page.forward === "right") page.focusPanel()
                Keys.onLeftPressed: if (page.forward === "left") page.focusPanel()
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
        anchors.left: list.right; anchors.leftMargin: 20
        y: 100
        // The list's margin and width, the gap and the far margin.
        width: Math.min(420, parent.width - 48 - list.width - 20 - 48)
        height: parent.height - y - 28
        onActiveFocusChanged: if (activeFocus && panelLoader.item && panelLoader.item.firstFocus) panelLoader.item.firstFocus.forceActiveFocus()
        Keys.onPressed: function(e) {
            const d = e.key === Qt.Key_Up ? "up" : e.key === Qt.Key_Down ? "down" : e.key === Qt.Key_Left ? "left"
                    : e.key === Qt.Key_Right ? "right" : ""
            if (d === "") return
            e.accepted = true
            if (page.movePanel(d)) return
            if (d === "up") settingsTab.forceActiveFocus()
            else if ((d === "left" || d === "right") && d !== page.forward) page.focusCurrentRow()
        }
        Loader {
            id: panelLoader
            width: parent.width
            sourceComponent: page.current === "about" ? aboutPanel : page.current === "socks5" ? socksPanel
                : page.current === "mesh" ? meshPanel : page.current === "homeDisplay" ? homePanel
                : page.current === "language" ? languagePanel : page.current === "account" ? accountPanel
                : page.current === "invite" ? invitePanel : page.current === "appsServices" ? appsPanel
                : page.current === "debug" ? debugPanel : page.current === "help" ? helpPanel : titlePanel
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
        id: debugPanel
        TvDebugPanel { }
    }
    Component {
        id: helpPanel
        Column {
            objectName: "tvHelpPanel"
            spacing: 12
            property Item firstFocus: helpCentreTile
            // The QR code of the help centre, once asked for, stays while the section lives.
            property bool qrShown: false
            PanelTitle { text: page.t("settings_help_feedback") }
            TvRow {
                id: helpCentreTile
                objectName: "tvHelpCentreRow"
                width: parent.width
                leadingIcon: "?"
                title: page.t("help_center")
                KeyNavigation.down: reportTile
                onRowActivated: parent.qrShown = true
            }
            TvRow {
                id: reportTile
                objectName: "tvReportRow"
                width: parent.width
                leadingIcon: "\u2709"
                title: page.t("report")
                onRowActivated: shell.push("/report")
            }
            Row {
                objectName: "tvHelpQrRow"
                visible: parent.qrShown
                topPadding: 8
                spacing: 24
                width: parent.width
                QrCodeBox { id: helpQr; objectName: "tvHelpQr"; text: settingsState.helpCentreUrl() }
                PanelText {
                    width: parent.width - helpQr.width - parent.spacing
                    anchors.verticalCenter: helpQr.verticalCenter
                    wrapMode: Text.Wrap
                    text: page.t("tv_scan_to_open")
                }
            }
        }
    }
    Component {
        id: titlePanel
        Column {
            property Item firstFocus: null
            PanelTitle { objectName: "tvPanelTitle"; text: page.current === "debug" ? "Debug" : page.t(page.labels[page.current] || "") }
        }
    }
    Component {
        id: invitePanel
        Column {
            id: inviteColumn
            objectName: "tvInvitePanel"
            spacing: 16
            property Item firstFocus: null
            property bool loading: true
            property bool attempted: false
            readonly property bool hasInvite: invite.inviteCode !== "" || invite.link !== ""
            Component.onCompleted: invite.refresh()
            Connections {
                target: invite
                function onRefreshed() { inviteColumn.loading = false; inviteColumn.attempted = true }
            }
            PanelTitle { text: page.t("tv_invite_friends") }
            Row {
                visible: inviteColumn.hasInvite
                spacing: 24
                Rectangle {
                    objectName: "tvInviteQr"
                    visible: invite.link !== ""
                    width: 168; height: 168; radius: 10; color: "white"
                    Image { anchors.centerIn: parent; width: 152; height: 152; source: invite.qrSource; sourceSize: Qt.size(304, 304); smooth: false; cache: false }
                }
                Column {
                    width: panel.width - (invite.link !== "" ? 192 : 0)
                    spacing: 8
                    PanelText { text: page.t("invite_code"); color: Theme.lightGrey }
                    PlainText { objectName: "tvInviteCode"; text: invite.inviteCode; font.pixelSize: 34; font.weight: Font.Medium; font.letterSpacing: 6; color: "white" }
                    PanelText { objectName: "tvInviteHint"; text: page.t("tv_invite_scan_hint"); wrapMode: Text.Wrap }
                    Repeater {
                        model: invite.rewardLines
                        delegate: PanelText { objectName: "tvInviteReward_" + index; text: modelData; color: "white"; wrapMode: Text.Wrap }
                    }
                }
            }
            BusyIndicatorDot { visible: !inviteColumn.hasInvite && !inviteColumn.attempted }
            FocusPillButton {
                objectName: "tvInviteRetry"
                visible: !inviteColumn.hasInvite && inviteColumn.attempted
                label: page.t("retry")
                onPressed: if (!inviteColumn.loading) { inviteColumn.loading = true; invite.refresh() }
            }
        }
    }
    component BusyIndicatorDot: Item {
        width: 28; height: 28
        Rectangle {
            width: 28; height: 28; radius: 14; color: "transparent"; border.width: 3; border.color: Theme.lightGrey
            Rectangle { width: 8; height: 8; radius: 4; color: "white"; x: 10; y: -2 }
            RotationAnimator on rotation { from: 0; to: 360; duration: 900; loops: Animation.Infinite; running: parent.visible }
        }
    }
    Component {
        id: appsPanel
        Column {
            id: appsColumn
            objectName: "tvAppsServicesPanel"
            spacing: 12
            property Item firstFocus: discoveryRow
            property bool busy: false
            Connections { target: invite; function onTvPaneChanged() { appsColumn.busy = false } }
            PanelTitle { text: page.t("settings_apps_services") }
            TvRow {
                id: discoveryRow
                objectName: "tvDiscoveryRow"
                width: parent.width
                rowEnabled: invite.appsAvailable
                title: page.t("app_discovery_title")
                subtitle: page.t(invite.appsAvailable ? "app_discovery_connected_hint" : "app_discovery_apps_disabled")
                trailing: "switch"
                switchOn: invite.appDiscovery
                onRowActivated: {
                    if (!invite.appsAvailable || appsColumn.busy) return
                    if (!account.signedIn) { shell.go("/login"); return }
                    appsColumn.busy = true
                    appLibrary.setDiscovery(!invite.appDiscovery)
                }
            }
            TvRow {
                id: blockListRow
                objectName: "tvBlockListRow"
                width: parent.width
                title: page.t("home_app_blacklist_location")
                subtitle: page.t("home_app_blacklist_hint_location")
                trailing: "value"
                // The manage panel straight on its block list; a signed-out user goes to "/login".
                onRowActivated: if (tvApps.openManage(true)) { blockListPanel.returnTo = blockListRow; blockListPanel.open(true) }
            }
        }
    }
    TvManagePanel {
        id: blockListPanel
        property Item returnTo: null
        anchors.fill: parent
        onClosed: if (returnTo) returnTo.forceActiveFocus()
    }
}
