import QtQuick
import QtQuick.Window
import ".."
import "../kit"
import "../account/tv"
import "../settings"
import "../home" as HomeParts

// The TV home: the top bar (safe, fast, settings), the connect card of the shown view, the
// quick-connect row of its lane with each region's latency, and in the fast view the user's
// quick applications. Driven by the arrows, OK (holding OK on a region opens its servers) and
// Back; one item always holds the focus.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "TvHomePage"
    color: "black"
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    readonly property string view: tvLanes.view
    readonly property bool safeView: view === "safe"
    readonly property var card: tvLanes.card
    readonly property bool showRegions: safeView || tvLanes.international
    readonly property bool showApps: !safeView && tvLanes.appsOn
    readonly property bool panelOpen: routePanel.visible || regionPanel.visible
    property string focusedTab: ""   // "safe" or "fast" while a mode tab holds the focus
    property Item lastContent: null

    Component.onCompleted: {
        tvLanes.homeShown(shell.queryParam("view"))
        Qt.callLater(function() { primary.forceActiveFocus() })
        // Back from the region selector of an application's route: its panel opens again.
        if (tvApps.routeReopen !== "") {
            const app = tvApps.takeRouteReopen()
            Qt.callLater(function() { if (tvApps.openRoute(app)) routePanel.open() })
        }
    }
    Component.onDestruction: tvLanes.homeHidden()

    function tabOf(view) { return view === "fast" ? fastTab : safeTab }
    function focusShownTab() {
        const tab = tabOf(page.view)
        if (tab.visible) tab.forceActiveFocus(); else settingsTab.forceActiveFocus()
    }
    // Brings a row into view. The tiles call it through the page: inside a pressable, "content"
    // names the pressable's own children, not the page's scroll area.
    function scrollContentTo(item) { content.scrollTo(item) }
    // Slides a row of tiles so that the tile holding the focus, grown, is fully in view.
    function slideRowTo(flick, row, item) {
        while (item && item.parent !== row) item = item.parent
        if (!item) return
        const x0 = row.x + item.x - 12, x1 = row.x + item.x + item.width + 12
        let target = flick.contentX
        if (x0 < target) target = x0
        else if (x1 > target + flick.width) target = x1 - flick.width
        flick.contentX = Math.max(0, Math.min(target, flick.contentWidth - flick.width))
    }
    function focusRegions() {
        if (!page.showRegions) return false
        for (let i = 0; i < quickTiles.count; ++i) {
            const c = quickTiles.itemAt(i)
            if (c && c.selectedTile === true) { c.forceActiveFocus(); return true }
        }
        quickAuto.forceActiveFocus()
        return true
    }
    function focusApps() {
        if (!page.showApps) return false
        if (appTiles.count > 0 && appTiles.itemAt(0)) appTiles.itemAt(0).forceActiveFocus()
        else appMore.forceActiveFocus()
        return true
    }
    Keys.onBackPressed: function(e) { page.backKey(e) }
    Keys.onEscapePressed: function(e) { page.backKey(e) }
    function backKey(e) {
        e.accepted = true
        backGuard.back()
    }
    // Back leaves the page only from the top bar; from the content it goes to the view's tab
    // (the body's own back step).
    HomeBackGuard {
        id: backGuard
        shortcuts: false
        bodyBackAction: !topBar.focusInside
        onBodyBack: page.focusShownTab()
    }
    TvFocusKeeper {
        anchors.fill: parent
        pageShown: !page.panelOpen && shell.page === page.pageName
        fallbackTarget: primary
    }

    // Laid out in the TV page frame's 960-wide design, panels included.
    Item {
        anchors.fill: parent
        // 48 in from the sides, 32 from the top; the content runs to the screen's bottom edge, so
        // that the row under the quick-connect row shows from there (it scrolls up into view
        // when it takes the focus) and nothing is cut above the edge. The hero, the quick-connect
        // row and its header fit the screen whole at rest.
        Item {
            anchors.fill: parent
            anchors.leftMargin: 48; anchors.rightMargin: 48; anchors.topMargin: 32
            enabled: !page.panelOpen

            // ---- top bar ----
            FocusScope {
                id: topBar
                readonly property bool focusInside: safeTab.activeFocus || fastTab.activeFocus || settingsTab.activeFocus
                // The top bar taking the focus scrolls the content back to its top (the mode
                // description over the hero shows whole).
                onFocusInsideChanged: if (focusInside) content.contentY = 0
                width: parent.width
                height: 48
                Row {
                    spacing: 14
                    // From the reading side: the brand at the right in a mirrored layout.
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    PlainText { text: "Tavo"; color: "white"; font.pixelSize: 26; font.weight: Font.Bold; anchors.verticalCenter: parent.verticalCenter }
                    Item { width: 20; height: 1 }
                    TvNavTab {
                        id: safeTab
                        objectName: "tvTopSafe"
                        visible: tvLanes.safeOffered
                        label: page.t("home_safe_short"); emphasisedLabel: page.t("home_safe_mode")
                        selected: page.view === "safe"
                        dot: tvLanes.activeMode === "safe"
                        KeyNavigation.right: fastTab.visible ? fastTab : settingsTab
                        Keys.onDownPressed: function(e) { primary.forceActiveFocus(); e.accepted = true }
                        onActiveFocusChanged: if (activeFocus) { page.focusedTab = "safe"; tvLanes.chooseView("safe") } else if (page.focusedTab === "safe") page.focusedTab = ""
                        onActivated: primary.forceActiveFocus()
                    }
                    TvNavTab {
                        id: fastTab
                        objectName: "tvTopFast"
                        visible: tvLanes.fastOffered
                        label: page.t("home_fast_short"); emphasisedLabel: page.t("home_fast_mode")
                        selected: page.view === "fast"
                        dot: tvLanes.activeMode === "fast"
                        KeyNavigation.left: safeTab.visible ? safeTab : null
                        KeyNavigation.right: settingsTab
                        Keys.onDownPressed: function(e) { primary.forceActiveFocus(); e.accepted = true }
                        onActiveFocusChanged: if (activeFocus) { page.focusedTab = "fast"; tvLanes.chooseView("fast") } else if (page.focusedTab === "fast") page.focusedTab = ""
                        onActivated: primary.forceActiveFocus()
                    }
                    TvNavTab {
                        id: settingsTab
                        objectName: "tvTopSettings"
                        label: page.t("settings")
                        KeyNavigation.left: fastTab.visible ? fastTab : safeTab
                        Keys.onDownPressed: function(e) { primary.forceActiveFocus(); e.accepted = true }
                        onActivated: tvLanes.openSettings()
                    }
                }
            }

            Flickable {
                id: content
                objectName: "tvHomeContent"
                anchors.top: topBar.bottom; anchors.topMargin: 16
                anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom
                anchors.leftMargin: -12; anchors.rightMargin: -12
                contentHeight: column.height + 32
                clip: true
                interactive: false
                Behavior on contentY { NumberAnimation { duration: 280; easing.type: Easing.Bezier; easing.bezierCurve: [0.2, 0.7, 0.2, 1.0, 1, 1] } }
                function scrollTo(item) {
                    if (topBar.focusInside) { contentY = 0; return }
                    const y = item.mapToItem(column, 0, 0).y
                    // The hero scrolls to the top; any other row into view 24 under the edge.
                    const inHero = y < hero.y + hero.height
                    const target = inHero ? 0 : Math.max(0, Math.min(y - 24, contentHeight - height))
                    if (Math.abs(target - contentY) >= 1) contentY = target
                }
                Column {
                    id: column
                    x: 12; y: 8
                    width: content.width - 24
                    spacing: 20

                    // ---- hero ----
                    ModeDescription {
                        width: parent.width
                        focusedTab: page.focusedTab
                    }
                    Item {
                        id: hero
                        width: parent.width
                        height: 200
                        Rectangle {
                            objectName: "tvGlow"
                            width: 420; height: 420; radius: 210
                            anchors.left: parent.left; anchors.leftMargin: -120; y: -110
                            color: Theme.accent
                            opacity: page.card.glow * 0.35
                            Behavior on opacity { NumberAnimation { duration: 600 } }
                        }
                        Rectangle {
                            id: connectCard
                            objectName: "tvConnectCard"
                            // At the reading side, the status art beside it (mirrored anchors).
                            anchors.left: parent.left
                            width: Math.min(parent.width * 0.62, 980); height: parent.height
                            radius: 24
                            color: "#FF1C1C1E"
                            Column {
                                objectName: "tvConnectCardBody"
                                x: 32; anchors.verticalCenter: parent.verticalCenter
                                width: parent.width - 64
                                spacing: 10
                                Row {
                                    spacing: 10
                                    // Pulsing while the connection is being made; green with a glow once up.
                                    StatusPulseDot {
                                        objectName: "tvStatusDot"
                                        anchors.verticalCenter: parent.verticalCenter
                                        color: tvLanes.status === "connected" ? Theme.accent : tvLanes.status === "connecting" ? "white" : "#FF3A3A3C"
                                        active: tvLanes.status === "connecting"
                                    }
                                    PlainText {
                                        objectName: "tvCardTitle"
                                        text: page.card.title
                                        color: page.card.titleTone === "green" ? Theme.accent : page.card.titleTone === "white" ? "white" : Theme.lightGrey
                                        font.pixelSize: 18; maximumLineCount: 1; elide: Text.ElideRight
                                    }
                                }
                                Row {
                                    spacing: 12
                                    width: parent.width
                                    Item {
                                        visible: page.card.showFlag
                                        width: 40; height: 30
                                        anchors.verticalCenter: parent.verticalCenter
                                        CountryFlag { anchors.fill: parent; visible: page.card.flagCode !== ""; code: page.card.flagCode; radius: 6 }
                                        PlainText { anchors.centerIn: parent; visible: page.card.flagCode === ""; text: "\u26A1"; color: Theme.accent; font.pixelSize: 24 }
                                    }
                                    PlainText {
                                        objectName: "tvCardHeadline"
                                        width: parent.width - (page.card.showFlag ? 52 : 0)
                                        text: page.card.headline
                                        color: "white"; font.pixelSize: 30; font.weight: Font.Bold
                                        fontSizeMode: Text.HorizontalFit; minimumPixelSize: 16; maximumLineCount: 1
                                    }
                                }
                                PlainText {
                                    id: subtitle
                                    objectName: "tvCardSubtitle"
                                    width: parent.width
                                    property string elapsed: ""
                                    text: page.card.elapsed ? elapsed + page.card.subtitleTail : page.card.subtitle
                                    color: Theme.lightGrey; font.pixelSize: 16
                                    maximumLineCount: 2; elide: Text.ElideRight; wrapMode: Text.Wrap
                                    function tick() { elapsed = tvLanes.elapsedText() }
                                    Timer { interval: 1000; repeat: true; triggeredOnStart: true; running: page.card.elapsed; onTriggered: subtitle.tick() }
                                }
                                Item { width: 1; height: 8 }
                                Row {
                                    spacing: 16
                                    TavoButton {
                                        id: primary
                                        objectName: "tvModeMain"
                                        label: page.card.primaryLabel
                                        kind: page.card.primaryKind
                                        leadingIcon: tvLanes.busy || tvLanes.status === "connecting" ? "\u25CC" : ""
                                        minWidth: 220
                                        KeyNavigation.right: second.visible ? second : null
                                        Keys.onUpPressed: function(e) { page.focusShownTab(); e.accepted = true }
                                        Keys.onDownPressed: function(e) { if (!page.focusRegions()) page.focusApps(); e.accepted = true }
                                        onActiveFocusChanged: if (activeFocus) { page.lastContent = this; page.scrollContentTo(hero) }
                                        onActivated: tvLanes.pressPrimary()
                                    }
                                    TavoButton {
                                        id: second
                                        objectName: "tvModeLocation"
                                        visible: page.card.secondLabel !== ""
                                        label: page.card.secondLabel
                                        trailingIcon: "\u203A"
                                        KeyNavigation.left: primary
                                        Keys.onUpPressed: function(e) { page.focusShownTab(); e.accepted = true }
                                        Keys.onDownPressed: function(e) { if (!page.focusRegions()) page.focusApps(); e.accepted = true }
                                        onActiveFocusChanged: if (activeFocus) { page.lastContent = this; page.scrollContentTo(hero) }
                                        onActivated: tvLanes.openLaneSelect()
                                    }
                                }
                            }
                        }
                        Rectangle {
                            objectName: "tvStatusArt"
                            anchors.left: connectCard.right; anchors.leftMargin: 40
                            anchors.verticalCenter: parent.verticalCenter
                            width: 160; height: 160; radius: 80
                            color: "transparent"
                            border.width: 6
                            border.color: tvLanes.status === "connected" ? Theme.accent : "#FF3A3A3C"
                            PlainText { anchors.centerIn: parent; text: tvLanes.status === "connected" ? "\u2713" : "\u23FB"; font.pixelSize: 64; color: parent.border.color }
                        }
                    }

                    // ---- quick-connect row ----
                    Column {
                        id: regionsRow
                        objectName: "tvRowRegions"
                        visible: page.showRegions
                        width: parent.width
                        spacing: 14
                        Row {
                            width: parent.width
                            spacing: 16
                            PlainText { objectName: "tvRegionsTitle"; text: page.t(page.safeView ? "home_app_location" : "advance_foreign_title"); color: "white"; font.pixelSize: 22; font.weight: Font.Medium }
                            PlainText {
                                objectName: "tvRegionsHint"
                                anchors.baseline: parent.children[0].baseline
                                text: page.t(page.safeView ? "tv_all_requests_location_hint" : "home_international_hint_location")
                                color: Theme.lightGrey; font.pixelSize: 15
                                width: Math.max(0, parent.width - 600); maximumLineCount: 1; elide: Text.ElideRight
                            }
                            PlainText {
                                objectName: "tvRegionsRowHint"
                                anchors.baseline: parent.children[0].baseline
                                visible: tvLanes.hintRow === "rowRegions"
                                text: tvLanes.hintText
                                color: Theme.accent; font.pixelSize: 15
                            }
                        }
                        // Wider than the screen: the row slides so that the focused tile stays in view.
                        Flickable {
                            id: quickScroll
                            objectName: "tvQuickScroll"
                            x: -12
                            width: parent.width + 24
                            height: quickRow.height + 24
                            contentWidth: quickRow.width + 24
                            contentHeight: height
                            interactive: false
                            clip: true
                            readonly property Item focusedItem: Window.activeFocusItem
                            onFocusedItemChanged: page.slideRowTo(quickScroll, quickRow, focusedItem)
                            Row {
                                id: quickRow
                                x: 12; y: 12
                                spacing: 14
                                readonly property real tileWidth: (regionsRow.width - 14 * 5) / 6
                                function hintFocus(tile, key) { if (tile.activeFocus) tvLanes.setRowHint("rowRegions", key); else tvLanes.clearRowHint("rowRegions") }
                                function downFrom() { if (!page.focusApps()) return }
                                TvCard {
                                    id: quickAuto
                                    objectName: "tvQuick_auto"
                                    property bool selectedTile: tvLanes.autoSelected
                                    width: quickRow.tileWidth; height: 120
                                    checked: tvLanes.autoSelected
                                    padding: 12
                                    HomeParts.TvTileContent {
                                        objectName: "tvQuickTile_auto"
                                        anchors.fill: parent
                                        leading: Component { PlainText { text: "\u26A1"; color: Theme.accent; font.pixelSize: 22 } }
                                        title: page.t("home_quick_connect_location")
                                        subtitle: page.t("auto")
                                    }
                                    Keys.onUpPressed: function(e) { primary.forceActiveFocus(); e.accepted = true }
                                    Keys.onDownPressed: function(e) { page.focusApps(); e.accepted = true }
                                    Keys.onRightPressed: function(e) { (quickTiles.count > 0 ? quickTiles.itemAt(0) : quickMore).forceActiveFocus(); e.accepted = true }
                                    onActiveFocusChanged: { quickRow.hintFocus(this, tvLanes.autoSelected ? "" : "tv_hint_ok_select"); if (activeFocus) { page.lastContent = this; page.scrollContentTo(regionsRow) } }
                                    onActivated: tvLanes.pressQuick("intelligent", page.t("home_quick_connect_location"))
                                }
                                Repeater {
                                    id: quickTiles
                                    // A count: the tiles stay (and keep the focus) while their figures change.
                                    model: tvLanes.quickRegions.length
                                    TvCard {
                                        id: quickTile
                                        readonly property var rd: tvLanes.quickRegions[index] || ({})
                                        objectName: "tvQuick_" + rd.code
                                        property bool selectedTile: rd.selected
                                        width: quickRow.tileWidth; height: 120
                                        checked: rd.selected
                                        holdable: true
                                        padding: 12
                                        HomeParts.TvTileContent {
                                            objectName: "tvQuickTile_" + rd.code
                                            anchors.fill: parent
                                            leading: Component { CountryFlag { width: 32; height: 24; code: quickTile.rd.code; radius: 5 } }
                                            trailing: Component {
                                                LatencyLabel {
                                                    readonly property var rd: quickTile.rd
                                                    objectName: "tvQuickLatency_" + rd.code
                                                    status: rd.status
                                                    latency: rd.latencyMs === undefined || rd.latencyMs === null ? undefined : rd.latencyMs
                                                    focused: quickTile.focused
                                                }
                                            }
                                            title: rd.title || ""
                                        }
                                        Keys.onUpPressed: function(e) { primary.forceActiveFocus(); e.accepted = true }
                                        Keys.onDownPressed: function(e) { page.focusApps(); e.accepted = true }
                                        Keys.onLeftPressed: function(e) { (index > 0 ? quickTiles.itemAt(index - 1) : quickAuto).forceActiveFocus(); e.accepted = true }
                                        Keys.onRightPressed: function(e) { (index + 1 < quickTiles.count ? quickTiles.itemAt(index + 1) : quickMore).forceActiveFocus(); e.accepted = true }
                                        onActiveFocusChanged: { quickRow.hintFocus(this, rd.selected ? "tv_hint_ok_detail" : "tv_hint_ok_select_hold_detail"); if (activeFocus) { page.lastContent = this; page.scrollContentTo(regionsRow) } }
                                        onActivated: tvLanes.pressQuick(rd.code, rd.title)
                                        onHeld: tvLanes.holdQuick(rd.code)
                                    }
                                }
                                TvCard {
                                    id: quickMore
                                    objectName: "tvQuick_more"
                                    width: quickRow.tileWidth; height: 120
                                    padding: 12
                                    HomeParts.TvTileContent {
                                        objectName: "tvQuickTile_more"
                                        anchors.fill: parent
                                        leading: Component { PlainText { text: "\u25CE"; color: "white"; font.pixelSize: 22 } }
                                        title: page.t("tv_all_locations")
                                    }
                                    Keys.onUpPressed: function(e) { primary.forceActiveFocus(); e.accepted = true }
                                    Keys.onDownPressed: function(e) { page.focusApps(); e.accepted = true }
                                    Keys.onLeftPressed: function(e) { (quickTiles.count > 0 ? quickTiles.itemAt(quickTiles.count - 1) : quickAuto).forceActiveFocus(); e.accepted = true }
                                    onActiveFocusChanged: { quickRow.hintFocus(this, ""); if (activeFocus) { page.lastContent = this; page.scrollContentTo(regionsRow) } }
                                    onActivated: tvLanes.openLaneSelect()
                                }
                            }
                        }
                    }

                    // ---- applications row ----
                    Column {
                        id: appsRow
                        objectName: "tvRowApps"
                        visible: page.showApps
                        width: parent.width
                        spacing: 14
                        readonly property var apps: tvLanes.quickApps
                        Row {
                            spacing: 16
                            PlainText { objectName: "tvAppsRowTitle"; text: page.t("home_apps_tab"); color: "white"; font.pixelSize: 22; font.weight: Font.Medium }
                            PlainText { anchors.baseline: parent.children[0].baseline; text: page.t("home_apps_hint_location"); color: Theme.lightGrey; font.pixelSize: 15 }
                            PlainText {
                                objectName: "tvAppsRowHint"
                                anchors.baseline: parent.children[0].baseline
                                visible: tvLanes.hintRow === "rowApps"
                                text: tvLanes.hintText
                                color: Theme.accent; font.pixelSize: 15
                            }
                        }
                        PlainText { objectName: "tvAppsRowEmpty"; visible: appsRow.apps.length === 0; text: page.t("my_apps_quick_empty"); color: Theme.lightGrey; font.pixelSize: 16 }
                        // Wider than the screen: the row slides so that the focused tile stays in view.
                        Flickable {
                            id: appScroll
                            objectName: "tvAppScroll"
                            x: -12
                            width: parent.width + 24
                            height: appRow.height + 24
                            contentWidth: appRow.width + 24
                            contentHeight: height
                            interactive: false
                            clip: true
                            readonly property Item focusedItem: Window.activeFocusItem
                            onFocusedItemChanged: page.slideRowTo(appScroll, appRow, focusedItem)
                            Row {
                                id: appRow
                                x: 12; y: 12
                                spacing: 14
                                readonly property real tileWidth: (appsRow.width - 14 * 5) / 6
                                function up() { if (!page.focusRegions()) primary.forceActiveFocus() }
                                Repeater {
                                    id: appTiles
                                    model: appsRow.apps.length
                                    TvAppTile {
                                        readonly property var ad: appsRow.apps[index] || ({})
                                        objectName: "tvHomeApp_" + ad.name
                                        width: appRow.tileWidth; height: 150
                                        appName: ad.name
                                        iconSource: ad.iconUrl || ""
                                        routeLabel: ""
                                        Keys.onUpPressed: function(e) { appRow.up(); e.accepted = true }
                                        Keys.onLeftPressed: function(e) { if (index > 0) appTiles.itemAt(index - 1).forceActiveFocus(); e.accepted = true }
                                        Keys.onRightPressed: function(e) { if (index + 1 < appTiles.count) appTiles.itemAt(index + 1).forceActiveFocus(); else appMore.forceActiveFocus(); e.accepted = true }
                                        onActiveFocusChanged: { if (activeFocus) { tvLanes.setRowHint("rowApps", "tv_hint_ok_app_location"); page.lastContent = this; page.scrollContentTo(appsRow) } else tvLanes.clearRowHint("rowApps") }
                                        onActivated: if (tvLanes.mayOpenApp() && tvApps.openRoute(ad.name)) routePanel.open()
                                    }
                                }
                                TvCard {
                                    id: appMore
                                    objectName: "tvHomeAppMore"
                                    width: appRow.tileWidth; height: 150
                                    padding: 12
                                    Column {
                                        spacing: 8
                                        PlainText { text: "\u229E"; color: "white"; font.pixelSize: 30 }
                                        PlainText { text: page.t("tv_all_apps"); color: "white"; font.pixelSize: 14 }
                                    }
                                    Keys.onUpPressed: function(e) { appRow.up(); e.accepted = true }
                                    Keys.onLeftPressed: function(e) { if (appTiles.count > 0) appTiles.itemAt(appTiles.count - 1).forceActiveFocus(); e.accepted = true }
                                    onActiveFocusChanged: { if (activeFocus) { tvLanes.clearRowHint("rowApps"); page.lastContent = this; page.scrollContentTo(appsRow) } }
                                    onActivated: tvLanes.openAllApps()
                                }
                            }
                        }
                    }
                }
            }
        }

        TvAppRoutePanel {
            id: routePanel
            anchors.fill: parent
            onClosed: Qt.callLater(function() { if (page.lastContent && page.lastContent.visible) page.lastContent.forceActiveFocus(); else primary.forceActiveFocus() })
        }
        TvRegionPanel {
            id: regionPanel
            anchors.fill: parent
            onClosed: function(result) {
                Qt.callLater(function() { if (page.lastContent && page.lastContent.visible) page.lastContent.forceActiveFocus(); else primary.forceActiveFocus() })
            }
        }
    }
    Connections {
        target: tvLanes
        function onDetailRequested(code, lane) { if (shell.page === page.pageName) regionPanel.open(code, lane) }
    }
}
