import QtQuick
import ".."
import "../kit"

// The route panel of one application on TV: its route (auto, direct, at most two of its
// regions, another location), feedback, remove, and remove-and-block. Back in the feedback view
// returns to the routes; back in the routes closes the panel.
FocusScope {
    id: panel
    objectName: "tvRoutePanel"
    visible: false
    signal closed()
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    readonly property var rows: tvApps.routeRows
    readonly property string app: tvApps.routeApp
    property string focusedKey: ""

    function open() {
        panel.focusedKey = ""
        panel.visible = true
        panel.forceActiveFocus()
        Qt.callLater(function() { panel.focusRow(tvApps.routeFocus) })
    }
    function focusRow(i) {
        const item = rowList.itemAt(i)
        if (item) item.forceActiveFocus()
    }
    function focusKey(key) {
        for (let i = 0; i < rowList.count; ++i)
            if (panel.rows[i] && panel.rows[i].key === key) { panel.focusRow(i); return }
    }
    function back() {
        tvApps.routeBack()
    }
    function activate(row) {
        switch (row.kind) {
        case "route": tvApps.routeSelect(row.code, row.title); break
        case "changeLocation": tvApps.routeChangeLocation(); break
        case "feedback": tvApps.routeShowFeedback(); break
        case "remove":
        case "block":
            if (!tvApps.routeCanRemove()) return
            removeConfirm.block = row.kind === "block"
            removeConfirm.name = panel.app
            removeConfirm.ask()
            break
        case "feedbackKind":
            if (!tvApps.routeCanFeedback()) return
            feedbackConfirm.kind = row.code
            feedbackConfirm.name = panel.app
            feedbackConfirm.route = tvApps.routeFullLabel
            feedbackConfirm.ask()
            break
        }
    }
    Keys.onBackPressed: function(e) { panel.back(); e.accepted = true }
    Keys.onEscapePressed: function(e) { panel.back(); e.accepted = true }
    Connections {
        target: tvApps
        function onRouteClosed(result) {
            if (!panel.visible) return
            panel.visible = false
            panel.closed()
        }
        function onRouteFocusFeedback(kinds) {
            Qt.callLater(function() { if (kinds) panel.focusKey("kind-speed"); else panel.focusKey("feedback") })
        }
    }

    // The side panel: the application's routes in its column.
    OverlayPanel {
        id: sheet
        anchors.fill: parent
        Row {
            id: head
            x: 28; y: 48
            width: sheet.column.width - 56
            spacing: 16
            Rectangle {
                width: 64; height: 64; radius: 14
                color: "#FF2C2C2E"
                AppIconTile {
                    anchors.centerIn: parent
                    source: tvApps.routeIcon
                    name: panel.app
                    size: 44
                }
            }
            Column {
                width: head.width - 80
                spacing: 6
                anchors.verticalCenter: parent.verticalCenter
                PlainText {
                    objectName: "tvRouteTitle"
                    width: parent.width
                    text: panel.t("home_app_routes_title", { app: panel.app })
                    font.pixelSize: 24; font.weight: Font.Medium; color: "white"
                    wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight
                }
                PlainText {
                    objectName: "tvRouteSubtitle"
                    width: parent.width
                    text: tvApps.routeSubtitle
                    font.pixelSize: 15; color: Theme.lightGrey
                    wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight
                }
            }
        }
        Flickable {
            anchors.top: head.bottom; anchors.topMargin: 28
            anchors.bottom: parent.bottom; anchors.bottomMargin: 32
            x: 28; width: sheet.column.width - 56
            contentHeight: rowColumn.height
            clip: true
            Column {
                id: rowColumn
                width: parent.width
                spacing: 10
                Repeater {
                    id: rowList
                    model: panel.rows
                    // The rows are made again when the route changes: the focus stays on its row.
                    onModelChanged: Qt.callLater(function() { if (panel.visible && panel.focusedKey !== "") panel.focusKey(panel.focusedKey) })
                    Loader {
                        id: rowLoader
                        width: Math.min(rowColumn.width, 420)  // a settings tile is at most 420 wide
                        sourceComponent: modelData.kind === "heading" ? heading : tile
                        function forceActiveFocus() { if (item) item.forceActiveFocus() }
                        Component {
                            id: heading
                            PlainText {
                                objectName: "tvRouteRow_" + modelData.key
                                topPadding: index > 0 ? 14 : 0
                                text: modelData.title; font.pixelSize: 15; color: Theme.lightGrey
                            }
                        }
                        Component {
                            id: tile
                            SettingsTile {
                                objectName: "tvRouteRow_" + modelData.key
                                title: modelData.title
                                subtitle: modelData.hint
                                accessory: modelData.hasMark ? "selection" : modelData.kind === "changeLocation" || modelData.kind === "feedback" ? "chevron" : ""
                                accessoryOn: modelData.mark
                                leadingIcon: modelData.kind === "changeLocation" ? "\u2295" : modelData.kind === "feedback" ? "\u2709"
                                           : modelData.kind === "remove" ? "\u2296" : modelData.kind === "block" ? "\u2298" : ""
                                scrollIntoView: true
                                onActiveFocusChanged: if (activeFocus) panel.focusedKey = modelData.key
                                Keys.onUpPressed: function(e) { panel.step(index, -1); e.accepted = true }
                                Keys.onDownPressed: function(e) { panel.step(index, 1); e.accepted = true }
                                onRowActivated: panel.activate(modelData)
                            }
                        }
                    }
                }
            }
        }
    }
    // Up and down skip the headings.
    function step(from, dir) {
        for (let i = from + dir; i >= 0 && i < rowList.count; i += dir)
            if (panel.rows[i].kind !== "heading") { panel.focusRow(i); return }
    }

    ConfirmDialog {
        id: removeConfirm
        property bool block: false
        property string name: ""
        title: panel.t(block ? "home_app_block_title_location" : "app_remove_title", { app: name })
        message: panel.t(block ? "home_app_block_confirm_location" : "app_remove_description", { app: name })
        confirmLabel: panel.t(block ? "home_app_delete_block_location" : "app_library_remove")
        destructive: true
        focusOnConfirm: true
        onAnswered: function(ok) { if (ok && panel.visible) tvApps.routeRemove(block) }
    }
    ConfirmDialog {
        id: feedbackConfirm
        property string kind: ""
        property string name: ""
        property string route: ""
        title: panel.t("home_app_feedback_" + kind)
        message: panel.t(tvApps.feedbackWithLog ? "home_app_feedback_confirm" : "home_app_feedback_confirm_nolog", { app: name, route: route })
        confirmLabel: panel.t("home_app_feedback_send")
        focusOnConfirm: true
        onAnswered: function(ok) { if (ok && panel.visible) tvApps.routeFeedback(kind) }
    }
}
