import QtQuick
import ".."
import "../kit"
import "../account/tv"

// The servers of one region of a lane on TV, as a side panel: the region's flag, name and
// server count; the automatic row and one row per server (natural name order) with the choice
// the lane uses marked and each server's latency as the run measures it; the refresh row with
// its hint; the favourite row. OK on a row picks it; a pick that took closes the panel with
// true. Opening it runs the test; Back closes it with false. Up and Down move between rows.
FocusScope {
    id: panel
    objectName: "tvRegionPanel"
    visible: false
    signal closed(bool result)
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }

    function open(code, lane) {
        if (!regionNodeSheet.openInLane(code, lane)) return
        panel.visible = true
        panel.forceActiveFocus()
        Qt.callLater(panel.focusInitial)
    }
    function close() {
        if (!panel.visible) return
        regionNodeSheet.close()
        panel.visible = false
        panel.closed(false)
    }
    // The automatic row when it holds or nothing is marked, else the marked server's row.
    function focusInitial() {
        if (!panel.visible) return
        const node = regionNodeSheet.focusNode
        for (let i = 0; node !== "" && i < nodeRows.count; ++i) {
            const r = nodeRows.itemAt(i)
            if (r && r.node === node) { r.forceActiveFocus(); return }
        }
        autoRow.forceActiveFocus()
    }
    function focusables() {
        const out = [autoRow]
        for (let i = 0; i < nodeRows.count; ++i) if (nodeRows.itemAt(i)) out.push(nodeRows.itemAt(i))
        if (refresh.visible) out.push(refresh)
        out.push(favoriteRow)
        return out
    }
    function move(step) {
        const rows = panel.focusables()
        let at = -1
        for (let i = 0; i < rows.length; ++i) if (rows[i].activeFocus) at = i
        const next = rows[Math.max(0, Math.min(rows.length - 1, at + step))]
        if (next) { next.forceActiveFocus(); body.ensureVisible(next) }
    }
    Keys.onBackPressed: function(e) { panel.close(); e.accepted = true }
    Keys.onEscapePressed: function(e) { panel.close(); e.accepted = true }
    Keys.onUpPressed: function(e) { panel.move(-1); e.accepted = true }
    Keys.onDownPressed: function(e) { panel.move(1); e.accepted = true }
    Connections {
        target: regionNodeSheet
        function onPanelClosed(result) {
            if (!panel.visible) return
            panel.visible = false
            panel.closed(result)
        }
    }

    // The side panel: the panel's rows scroll in its column.
    OverlayPanel {
        anchors.fill: parent
        Flickable {
            id: body
            x: 28; y: 48
            width: parent.width - 56
            height: parent.height - 48
            contentHeight: column.height + 48
            clip: true
            function ensureVisible(item) {
                const y = item.mapToItem(column, 0, 0).y
                if (y < body.contentY) body.contentY = Math.max(0, y - 12)
                else if (y + item.height > body.contentY + body.height)
                    body.contentY = Math.min(body.contentHeight - body.height, y + item.height - body.height + 12)
            }
            Column {
                id: column
                width: Math.min(420, body.width)
                spacing: 12
                Row {
                    spacing: 14
                    width: parent.width
                    CountryFlag { width: 48; height: 36; code: regionNodeSheet.regionCode; radius: 6; anchors.verticalCenter: parent.verticalCenter }
                    Column {
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - 62
                        PlainText {
                            objectName: "tvRegionPanelTitle"
                            width: parent.width
                            text: regionNodeSheet.regionName
                            color: "white"; font.pixelSize: 26; font.weight: Font.Medium
                            elide: Text.ElideRight; wrapMode: Text.NoWrap
                        }
                        PlainText {
                            objectName: "tvRegionPanelCount"
                            width: parent.width
                            text: shell.revision >= 0 ? regionNodeSheet.nodeCountText : ""
                            color: Theme.lightGrey; font.pixelSize: 15
                            elide: Text.ElideRight; wrapMode: Text.NoWrap
                        }
                    }
                }
                PlainText {
                    objectName: "tvRegionChoiceCaption"
                    text: panel.t("home_region_node_choice")
                    color: Theme.lightGrey; font.pixelSize: 15
                }
                TvRow {
                    id: autoRow
                    objectName: "tvRegionAuto"
                    width: parent.width
                    readonly property bool checked: regionNodeSheet.autoMarked
                    title: regionNodeSheet.autoTitle
                    subtitle: panel.t("home_region_auto_hint")
                    rowEnabled: regionNodeSheet.autoEnabled
                    trailing: regionNodeSheet.autoEnabled ? "radio" : "text"
                    valueText: regionNodeSheet.autoEnabled ? "" : panel.t("home_action_unavailable")
                    selected: regionNodeSheet.autoMarked
                    onRowActivated: regionNodeSheet.pickAuto()
                }
                Repeater {
                    id: nodeRows
                    // One row per server for as long as the panel is open; figures and marks
                    // change in place, so the row with the focus keeps it.
                    model: regionNodeSheet.nodes
                    delegate: TvRow {
                        id: nodeRow
                        required property string modelData
                        required property int index
                        readonly property string node: modelData
                        readonly property var row: regionNodeSheet.rows[index] || ({ status: "none", figure: "", marked: false })
                        objectName: "tvRegionNode_" + modelData
                        width: parent.width
                        // The server's figure, for the checks ("" while it is measured).
                        readonly property string text: row.status === "loading" ? "" : row.figure
                        readonly property bool checked: row.marked
                        title: modelData
                        trailing: "radio"
                        selected: row.marked
                        onRowActivated: regionNodeSheet.pickNode(modelData)
                        LatencyLabel {
                            anchors { right: parent.right; rightMargin: 18; verticalCenter: parent.verticalCenter }
                            status: nodeRow.row.status === "none" ? "" : nodeRow.row.status
                            latency: nodeRow.row.status === "success" ? parseInt(nodeRow.row.figure) : undefined
                            focused: nodeRow.focused
                        }
                    }
                }
                PlainText {
                    objectName: "tvRegionNoNodes"
                    visible: nodeRows.count === 0
                    topPadding: 8
                    text: panel.t("home_region_no_nodes")
                    color: Theme.lightGrey; font.pixelSize: 15
                }
                TvRow {
                    id: refresh
                    objectName: "tvRegionRefresh"
                    visible: nodeRows.count > 0
                    width: parent.width
                    title: panel.t("home_region_refresh_latency")
                    // The speed icon, a spinner mark while a run is under way; OK does nothing then.
                    leadingIcon: regionNodeSheet.checking ? "\u25CC" : "\u26A1"
                    rowEnabled: !regionNodeSheet.checking
                    onRowActivated: regionNodeSheet.refresh()
                }
                TvHintText {
                    objectName: "tvRegionPanelHint"
                    visible: refresh.visible
                    text: panel.t("speed_test_result_hint")
                }
                TvRow {
                    id: favoriteRow
                    objectName: "tvRegionFavorite"
                    width: parent.width
                    readonly property bool checked: regionNodeSheet.favorite
                    title: panel.t("home_region_favorite")
                    trailing: "text"
                    valueText: regionNodeSheet.favorite ? "\u2605" : "\u2606"
                    onRowActivated: regionNodeSheet.toggleFavorite()
                }
            }
        }
    }
}
