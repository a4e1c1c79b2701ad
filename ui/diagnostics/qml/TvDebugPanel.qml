import QtQuick
import QtQuick.Controls
import ".."
import "../kit"

// The TV settings page's debug panel: the caption "DEBUG" and the debug-tools rows, at most 420
// wide. Nothing (no size) while the debug tools are off.
Column {
    id: panel
    objectName: "tvDebugPanel"
    readonly property bool on: debugTools.enabled
    property Item firstFocus: on ? viewLog : null
    width: parent ? Math.min(420, parent.width) : 420
    height: on ? implicitHeight : 0
    visible: on
    spacing: 10
    onOnChanged: { const shown = on; Qt.callLater(function() { debugTools.panelShown(true, shown) }) }
    Component.onCompleted: if (on) debugTools.panelShown(true, true)
    Component.onDestruction: debugTools.panelShown(true, false)

    PlainText { objectName: "tvDebugCaption"; text: "DEBUG"; font.pixelSize: 12; font.bold: true; font.letterSpacing: 2; color: Theme.midGrey }
    TvRow { id: viewLog; objectName: "tvDebugViewLog"; width: parent.width; title: "View Log"; onRowActivated: debugTools.viewLog(true); KeyNavigation.down: upload }
    TvRow { id: upload; objectName: "tvDebugUploadLog"; width: parent.width; title: "Upload Log"; onRowActivated: debugTools.uploadLog(true); KeyNavigation.down: del }
    TvRow { id: del; objectName: "tvDebugDeleteLog"; width: parent.width; title: "Delete Log"; onRowActivated: debugTools.deleteLog(true); KeyNavigation.down: vpnDebug }
    TvRow { id: vpnDebug; objectName: "tvDebugVpnDebug"; width: parent.width; title: "VPN Debug"; onRowActivated: debugTools.push(true, "/debug"); KeyNavigation.down: connections }
    TvRow { id: connections; objectName: "tvDebugActiveConnections"; width: parent.width; title: "Active Connections"; onRowActivated: debugTools.push(true, "/debug/connections"); KeyNavigation.down: endpoint }
    TvRow { id: endpoint; objectName: "tvDebugSwitchEndpoint"; width: parent.width; title: "Switch Business Endpoint"; onRowActivated: debugTools.switchEndpoint(true); KeyNavigation.down: clear }
    TvRow { id: clear; objectName: "tvDebugClearAll"; width: parent.width; title: "Clear All Info"; onRowActivated: debugTools.clearAll(true); KeyNavigation.down: hide }
    TvRow { id: hide; objectName: "tvDebugHide"; width: parent.width; title: "Hide Debug Tool"; onRowActivated: debugTools.hide() }

    ConfirmDialog {
        id: confirm
        objectName: "tvDebugConfirm"
        property int requestId: 0
        focusOnConfirm: true
        onAnswered: function(ok) { debugTools.answer(requestId, ok) }
    }
    // The TV endpoint dialog: one tile per endpoint (kind, description, current mark), the first
    // focused; selecting a tile closes the dialog with it.
    Popup {
        id: endpointDialog
        objectName: "tvDebugEndpointDialog"
        property int requestId: 0
        property var entries: []
        property var choice: undefined
        function ask(id, list) { requestId = id; entries = list; choice = undefined; open() }
        parent: Overlay.overlay
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        width: 560 + 48
        x: ((parent ? parent.width : width) - width) / 2
        y: ((parent ? parent.height : height) - height) / 2
        padding: 24
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.7) }
        background: Rectangle { radius: 20; color: Theme.cardSurface }
        onOpened: if (tiles.count > 0) tiles.itemAt(0).forceActiveFocus()
        onClosed: debugTools.answer(requestId, choice)
        contentItem: Column {
            spacing: 16
            PlainText { objectName: "tvDebugEndpointTitle"; text: "Switch Business Endpoint"; font.pixelSize: 24; font.weight: Font.Medium; color: "white" }
            Column {
                width: 560
                spacing: 8
                Repeater {
                    id: tiles
                    model: endpointDialog.entries
                    delegate: EndpointTile {
                        objectName: "tvDebugEndpoint_" + index
                        width: 560
                        kind: modelData.kind
                        description: modelData.description
                        current: modelData.current
                        readonly property bool checked: modelData.current
                        KeyNavigation.down: index + 1 < tiles.count ? tiles.itemAt(index + 1) : null
                        KeyNavigation.up: index > 0 ? tiles.itemAt(index - 1) : null
                        onRowActivated: { endpointDialog.choice = index; endpointDialog.close() }
                    }
                }
            }
        }
    }
    Connections {
        target: debugTools
        function onConfirmRequested(id, tv, title, message, confirmLabel, destructive) {
            if (!tv) return
            confirm.requestId = id
            confirm.title = title
            confirm.message = message
            confirm.confirmLabel = confirmLabel
            confirm.destructive = destructive
            confirm.ask()
        }
        function onEndpointsRequested(id, tv, rows, header) { if (tv) endpointDialog.ask(id, rows) }
    }
}
