import QtQuick
import ".."
import "../kit"
import "../account/tv"

// The TV manage panel over the page: the main view (discovery switch, clearing the list, the
// entry to the block list) and the block list of this location, each entry unblockable. Back
// in the block list returns to the main view unless the panel was opened on the block list.
FocusScope {
    id: panel
    objectName: "tvManagePanel"
    visible: false
    signal closed()
    property bool openedOnBlockList: false
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    readonly property string view: tvApps.manageView
    readonly property var entries: tvApps.blockList

    function open(blockList) {
        panel.openedOnBlockList = blockList
        panel.visible = true
        panel.forceActiveFocus()
        Qt.callLater(function() { if (!blockList) blockTile.forceActiveFocus(); else if (panel.view === "blacklist") hintText.forceActiveFocus() })
    }
    function close() {
        if (!panel.visible) return
        panel.visible = false
        tvApps.closeManage()
        panel.closed()
    }
    function back() {
        if (tvApps.manageBack() === "close") panel.close()
    }
    function focusEntry(i) {
        const n = entryList.count
        if (n === 0) return
        const item = entryList.itemAt(Math.min(i, n - 1))
        if (item) item.forceActiveFocus()
    }
    Keys.onBackPressed: function(e) { panel.back(); e.accepted = true }
    Keys.onEscapePressed: function(e) { panel.back(); e.accepted = true }
    Connections {
        target: tvApps
        function onManageCloseRequested() { panel.close() }
        function onManageFocus(target, index) {
            if (!panel.visible) return
            Qt.callLater(function() {
                if (target === "main") blockTile.forceActiveFocus()
                else if (target === "retry") retryTile.forceActiveFocus()
                else panel.focusEntry(index)
            })
        }
    }

    Rectangle { anchors.fill: parent; color: Qt.rgba(0, 0, 0, 0.6) }
    MouseArea { anchors.fill: parent; onClicked: panel.back() }
    Rectangle {
        id: sheet
        anchors.right: parent.right
        width: 560; height: parent.height
        color: "#FF141414"
        MouseArea { anchors.fill: parent }
        Column {
            x: 48; y: 56
            width: sheet.width - 96
            spacing: 14
            PlainText {
                objectName: "tvManageTitle"
                width: parent.width
                text: panel.t(panel.view === "blacklist" ? "home_app_blacklist_location" : "my_apps_manage")
                font.pixelSize: 26; font.weight: Font.Medium; color: "white"
                maximumLineCount: 2; elide: Text.ElideRight; wrapMode: Text.Wrap
            }
            // Main view.
            SettingsTile {
                id: discoveryTile
                objectName: "tvManageDiscovery"
                visible: panel.view === "main"
                title: panel.t("app_discovery_title")
                subtitle: panel.t(tvApps.appsFeature ? "app_discovery_connected_hint" : "app_discovery_apps_disabled")
                accessory: "toggle"
                accessoryOn: tvApps.discovery
                rowEnabled: tvApps.appsFeature
                KeyNavigation.down: clearTile
                onRowActivated: tvApps.manageToggleDiscovery()
            }
            SettingsTile {
                id: clearTile
                objectName: "tvManageClear"
                visible: panel.view === "main"
                title: panel.t("my_apps_clear_list_action")
                leadingIcon: "\uD83D\uDDD1"  // a bin
                KeyNavigation.up: discoveryTile
                KeyNavigation.down: blockTile
                onRowActivated: if (tvApps.manageCanClear()) clearConfirm.ask()
            }
            SettingsTile {
                id: blockTile
                objectName: "tvManageBlockList"
                visible: panel.view === "main"
                title: panel.t("home_app_blacklist_location")
                subtitle: panel.t("home_app_blacklist_hint_location")
                leadingIcon: "\u2298"
                accessory: "chevron"
                KeyNavigation.up: clearTile
                onRowActivated: tvApps.manageShowBlockList()
            }
            // Block-list view.
            PlainText {
                id: hintText
                objectName: "tvManageHint"
                visible: panel.view === "blacklist"
                width: parent.width
                text: panel.t("home_app_blacklist_hint_location")
                font.pixelSize: 15; color: Theme.lightGrey; wrapMode: Text.Wrap
                activeFocusOnTab: false
            }
            SmallSpinner {
                objectName: "tvManageLoading"
                visible: panel.view === "blacklist" && tvApps.manageLoading
            }
            PlainText {
                objectName: "tvManageFailed"
                visible: panel.view === "blacklist" && !tvApps.manageLoading && tvApps.manageFailed
                width: parent.width
                text: panel.t("home_app_blacklist_load_failed_location")
                font.pixelSize: 16; color: "white"; wrapMode: Text.Wrap
            }
            SettingsTile {
                id: retryTile
                objectName: "tvManageRetry"
                visible: panel.view === "blacklist" && !tvApps.manageLoading && tvApps.manageFailed
                title: panel.t("retry")
                leadingIcon: "\u21BB"
                onRowActivated: tvApps.manageRetry()
            }
            Repeater {
                id: entryList
                model: panel.view === "blacklist" && !tvApps.manageLoading && !tvApps.manageFailed ? panel.entries : []
                SettingsTile {
                    objectName: "tvManageEntry_" + modelData
                    title: modelData
                    accessory: "text"
                    accessoryText: panel.t("home_app_unblock_location")
                    KeyNavigation.up: index > 0 ? entryList.itemAt(index - 1) : null
                    KeyNavigation.down: index + 1 < entryList.count ? entryList.itemAt(index + 1) : null
                    onRowActivated: {
                        if (!tvApps.manageCanUnblock()) return
                        unblockConfirm.app = modelData
                        unblockConfirm.ask()
                    }
                }
            }
            PlainText {
                objectName: "tvManageEmpty"
                visible: panel.view === "blacklist" && !tvApps.manageLoading && !tvApps.manageFailed && panel.entries.length === 0
                width: parent.width
                text: panel.t("home_app_blacklist_empty_location")
                font.pixelSize: 16; color: "white"; wrapMode: Text.Wrap
            }
            SettingsTile {
                id: closeTile
                objectName: "tvManageClose"
                visible: panel.view === "blacklist" && !tvApps.manageLoading && !tvApps.manageFailed && panel.entries.length === 0
                title: panel.t("close")
                onVisibleChanged: if (visible && panel.visible) Qt.callLater(function() { closeTile.forceActiveFocus() })
                onRowActivated: if (tvApps.manageCloseTile() === "close") panel.close()
            }
        }
    }

    ConfirmDialog {
        id: clearConfirm
        title: panel.t("my_apps_clear_list_title")
        message: panel.t("my_apps_clear_list_body")
        confirmLabel: panel.t("my_apps_clear_list_action")
        destructive: true
        focusOnConfirm: true
        onAnswered: function(ok) { if (ok && panel.visible) tvApps.manageClear() }
    }
    ConfirmDialog {
        id: unblockConfirm
        property string app: ""
        title: panel.t("home_app_unblock_title_location", { app: app })
        message: panel.t(tvApps.discovery ? "home_app_unblock_confirm_location" : "home_app_unblock_confirm_discovery_off", { app: app })
        confirmLabel: panel.t("home_app_unblock_location")
        focusOnConfirm: true
        onAnswered: function(ok) { if (ok && panel.visible) tvApps.manageUnblock(app) }
    }
}
