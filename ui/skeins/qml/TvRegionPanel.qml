import QtQuick
import ".."
import "../kit"
import "../account/tv"

// The servers of one region of a lane on TV: one row per server with its latency as the run
// measures it, and the refresh button (a spinner while a run is under way). Opening it runs the
// test; Back closes it.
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
        Qt.callLater(function() { refresh.forceActiveFocus() })
    }
    function close() {
        if (!panel.visible) return
        regionNodeSheet.close()
        panel.visible = false
        panel.closed(false)
    }
    Keys.onBackPressed: function(e) { panel.close(); e.accepted = true }
    Keys.onEscapePressed: function(e) { panel.close(); e.accepted = true }

    Rectangle { anchors.fill: parent; color: Qt.rgba(0, 0, 0, 0.549) }
    MouseArea { anchors.fill: parent; onClicked: panel.close() }
    Rectangle {
        anchors.right: parent.right
        width: 560; height: parent.height
        color: "#FF161618"
        MouseArea { anchors.fill: parent }
        Column {
            x: 48; y: 56
            width: parent.width - 96
            spacing: 14
            Row {
                spacing: 14
                CountryFlag { width: 48; height: 36; code: regionNodeSheet.regionCode; radius: 6; anchors.verticalCenter: parent.verticalCenter }
                PlainText {
                    objectName: "tvRegionPanelTitle"
                    text: regionNodeSheet.regionName
                    color: "white"; font.pixelSize: 26; font.weight: Font.Medium
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            PlainText {
                objectName: "tvRegionPanelHint"
                text: panel.t("speed_test_result_hint") + (regionNodeSheet.accessText !== "" ? " \u00b7 " + regionNodeSheet.accessText : "")
                color: Theme.lightGrey; font.pixelSize: 15
            }
            Repeater {
                model: regionNodeSheet.rows
                delegate: Rectangle {
                    objectName: "tvRegionNode_" + modelData.node
                    width: parent.width
                    height: 60
                    radius: 14
                    color: "#FF1C1C1E"
                    readonly property string text: modelData.status === "loading" ? "" : modelData.figure
                    PlainText { x: 18; anchors.verticalCenter: parent.verticalCenter; text: modelData.node; color: "white"; font.pixelSize: 17 }
                    LatencyLabel {
                        anchors { right: parent.right; rightMargin: 18; verticalCenter: parent.verticalCenter }
                        status: modelData.status === "none" ? "" : modelData.status
                        latency: modelData.status === "success" ? parseInt(modelData.figure) : undefined
                    }
                }
            }
            Item { width: 1; height: 10 }
            TavoButton {
                id: refresh
                objectName: "tvRegionRefresh"
                label: panel.t("home_region_refresh_latency")
                leadingIcon: regionNodeSheet.checking ? "\u25CC" : ""
                // Pressed while a run is under way it does nothing; it keeps the focus.
                kind: regionNodeSheet.checking ? "primaryMuted" : "normal"
                onActivated: if (!regionNodeSheet.checking) regionNodeSheet.refresh()
            }
        }
    }
}
