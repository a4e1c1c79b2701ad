import QtQuick
import ".."
import "../kit"
import "../account/tv"

// The TV applications page: the user's applications as tiles, five per row, the quick ones
// first; the library button leads to the add page, "my_apps_manage" opens the manage panel and a
// tile the application's route panel. The focus always rests on one item: the first tile, or the
// library button when there is none.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "TvAppsPage"
    color: "black"
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    readonly property var shown: tvApps.apps
    readonly property bool panelOpen: managePanel.visible || routePanel.visible
    property bool leaving: false
    property Item opener: null  // the tile whose route panel is open
    property string focusName: ""  // the application whose tile holds the focus
    function tileNamed(name) {
        for (let i = 0; i < tiles.count; ++i) if (tiles.itemAt(i) && tiles.itemAt(i).appName === name) return tiles.itemAt(i)
        return null
    }
    // The tiles are made again when the list changes: the focus goes back to the same application.
    function refocus() {
        if (page.panelOpen || page.focusName === "") return
        const tile = tileNamed(page.focusName)
        if (tile && !tile.activeFocus) tile.forceActiveFocus()
    }
    readonly property real tileWidth: (grid.width - 24 - 6 - 56) / 5

    function tileAt(i) { return tiles.itemAt(i) }
    function focusFirst() {
        if (page.panelOpen) return
        if (page.shown.length > 0 && tileAt(0)) tileAt(0).forceActiveFocus()
        else libraryButton.forceActiveFocus()
    }
    function restoreFocus(p) {
        if (shell.page !== page.pageName) return
        const i = tvApps.focusAfterRemoval(p)
        if (i >= 0 && tileAt(i)) tileAt(i).forceActiveFocus()
        else libraryButton.forceActiveFocus()
    }
    function back() {
        if (page.leaving || shell.page !== page.pageName) return
        page.leaving = true
        tvApps.leaveApps()
    }
    Keys.onBackPressed: page.back()
    Keys.onEscapePressed: page.back()
    // The focus comes back to the grid whenever nothing on the page holds it.
    Timer {
        id: recover
        interval: 0
        onTriggered: if (!page.panelOpen && (!page.Window.activeFocusItem || page.Window.activeFocusItem === page)) page.focusFirst()
    }
    Connections {
        target: page.Window.window
        function onActiveFocusItemChanged() { recover.restart() }
    }
    Component.onCompleted: {
        Qt.callLater(page.focusFirst)
        // Back from the region page of an application's route: its panel opens again.
        if (tvApps.routeReopen !== "") {
            const app = tvApps.takeRouteReopen()
            Qt.callLater(function() { if (tvApps.openRoute(app)) { page.focusName = app; routePanel.open() } })
        }
    }
    Connections {
        target: tvApps
        function onAppRemoved(position) { page.focusName = ""; page.opener = null; Qt.callLater(function() { page.restoreFocus(position) }) }
    }

    // 48 in from the sides and the top; the grid runs to the screen's bottom edge, so that two
    // rows of tiles show whole at rest and a further row is cut by the edge, not above it.
    Item {
        anchors.fill: parent
        anchors.leftMargin: 48; anchors.rightMargin: 48; anchors.topMargin: 48
        enabled: !page.panelOpen
        Row {
            id: header
            width: parent.width
            height: 48
            spacing: 20
            PageBackLink {
                id: backLink
                objectName: "tvAppsBack"
                label: page.t("home_fast_mode")
                anchors.verticalCenter: parent.verticalCenter
                KeyNavigation.right: libraryButton
                Keys.onDownPressed: function(e) { if (page.tileAt(0)) page.tileAt(0).forceActiveFocus(); e.accepted = true }
                onActivated: page.back()
            }
            PlainText {
                id: title
                objectName: "tvAppsTitle"
                anchors.verticalCenter: parent.verticalCenter
                text: page.t("my_apps_title"); font.pixelSize: 26; font.weight: Font.Medium; color: "white"
                maximumLineCount: 1
            }
            PlainText {
                objectName: "tvAppsHint"
                anchors.verticalCenter: parent.verticalCenter
                width: Math.max(0, header.width - backLink.width - title.width - libraryButton.width - manageButton.width - header.spacing * 4)
                text: page.t("home_apps_hint_location"); font.pixelSize: 15; color: Theme.lightGrey
                maximumLineCount: 1; elide: Text.ElideRight
            }
            TavoButton {
                id: libraryButton
                objectName: "tvAppsLibrary"
                label: page.t("app_library_title")
                anchors.verticalCenter: parent.verticalCenter
                KeyNavigation.left: backLink
                KeyNavigation.right: manageButton
                Keys.onDownPressed: function(e) { if (page.tileAt(0)) page.tileAt(0).forceActiveFocus(); e.accepted = true }
                onActivated: tvApps.openAddPage()
            }
            TavoButton {
                id: manageButton
                objectName: "tvAppsManage"
                label: page.t("my_apps_manage")
                anchors.verticalCenter: parent.verticalCenter
                KeyNavigation.left: libraryButton
                Keys.onDownPressed: function(e) { if (page.tileAt(0)) page.tileAt(0).forceActiveFocus(); e.accepted = true }
                onActivated: if (tvApps.openManage(false)) managePanel.open(false)
            }
        }
        PlainText {
            id: status
            objectName: "tvAppsDiscovery"
            anchors.top: header.bottom; anchors.topMargin: 12
            width: parent.width
            text: page.t("app_discovery_title") + " \u00b7 " + page.t(tvApps.discovery ? "app_discovery_on" : "app_discovery_off")
            font.pixelSize: 15; color: Theme.lightGrey; maximumLineCount: 1; elide: Text.ElideRight
        }
        PlainText {
            objectName: "tvAppsEmpty"
            visible: page.shown.length === 0
            anchors.top: status.bottom; anchors.topMargin: 40
            text: page.t("my_apps_quick_empty"); font.pixelSize: 18; color: Theme.lightGrey
        }
        Flickable {
            id: grid
            objectName: "tvAppsGrid"
            visible: page.shown.length > 0
            anchors.top: status.bottom; anchors.topMargin: 24
            // 12 points of room on each side for the focused item's enlargement.
            anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom
            anchors.leftMargin: -12; anchors.rightMargin: -12
            contentHeight: flow.height + 36
            clip: true
            Flow {
                id: flow
                x: 15; y: 12
                width: grid.width - 30
                spacing: 14
                Repeater {
                    id: tiles
                    model: page.shown
                    onModelChanged: Qt.callLater(page.refocus)
                    TvAppTile {
                        objectName: "tvAppTile_" + modelData.name
                        width: page.tileWidth
                        height: 168
                        appName: modelData.name
                        iconSource: modelData.iconUrl
                        routeCode: modelData.routeCode
                        routeLabel: modelData.routeLabel
                        connected: modelData.connected
                        firstInRow: modelData.firstInRow
                        scrollIntoView: true
                        onActiveFocusChanged: if (activeFocus) page.focusName = appName
                        KeyNavigation.up: index < 5 ? libraryButton : null
                        Keys.onLeftPressed: function(e) { if (index % 5 !== 0 && page.tileAt(index - 1)) page.tileAt(index - 1).forceActiveFocus(); e.accepted = true }
                        Keys.onRightPressed: function(e) { if (index % 5 !== 4 && page.tileAt(index + 1)) page.tileAt(index + 1).forceActiveFocus(); e.accepted = true }
                        Keys.onDownPressed: function(e) { const n = page.tileAt(Math.min(index + 5, page.shown.length - 1)); if (n && Math.floor(index / 5) < Math.floor((page.shown.length - 1) / 5)) n.forceActiveFocus(); e.accepted = true }
                        Keys.onUpPressed: function(e) { if (index >= 5) page.tileAt(index - 5).forceActiveFocus(); else libraryButton.forceActiveFocus(); e.accepted = true }
                        onActivated: if (tvApps.openRoute(modelData.name)) { page.opener = this; routePanel.open() }
                    }
                }
            }
        }
    }
    KeyNavigation.tab: libraryButton
    Component.onDestruction: { tvApps.closeManage() }

    TvManagePanel { id: managePanel; anchors.fill: parent; onClosed: page.focusFirst() }
    // A panel that closed leaves the focus on the tile that opened it; after a removal the
    // page moves it to the neighbour instead.
    TvAppRoutePanel {
        id: routePanel
        anchors.fill: parent
        onClosed: Qt.callLater(function() {
            const tile = page.tileNamed(page.focusName)
            if (tile) tile.forceActiveFocus()
            else if (page.focusName !== "") page.focusFirst()
        })
    }
}
