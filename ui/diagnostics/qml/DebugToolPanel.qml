import QtQuick
import QtQuick.Controls
import ".."
import "../kit"

// The debug tools of the settings page (below "settings_advanced"): a box with a red outline
// labelled "Debug Tool" and its rows, in order. Nothing (no size) while the debug tools are off.
// Fixed English texts; the notices come translated from "debugTools".
Item {
    id: panel
    readonly property bool on: debugTools.enabled
    width: parent ? parent.width : 400
    height: on ? box.height + 10 : 0
    visible: on
    clip: true
    onOnChanged: { const shown = on; Qt.callLater(function() { debugTools.panelShown(false, shown) }) }
    Component.onCompleted: if (on) Qt.callLater(function() { debugTools.panelShown(false, true) })
    Component.onDestruction: debugTools.panelShown(false, false)

    Rectangle {
        id: box
        objectName: "debugToolBox"
        y: 10
        width: parent.width
        height: rows.height + 40
        radius: 12
        color: "transparent"
        border.color: Theme.destructive
        border.width: 1
        // The label sits on the outline.
        Rectangle {
            x: 14; y: -9
            width: label.implicitWidth + 12; height: 18
            color: Theme.pageSurface
            PlainText { id: label; objectName: "debugToolLabel"; anchors.centerIn: parent; text: "Debug Tool"; font.pixelSize: 13; color: Theme.destructive }
        }
        Column {
            id: rows
            x: 14; y: 22
            width: parent.width - 28
            spacing: 12
            ToolRow { objectName: "debugHide"; title: "Hide Debug Tool"; onTapped: debugTools.hide() }
            Rectangle {
                objectName: "debugIconStyle"
                width: parent.width
                height: Math.max(56, iconText.height + 20)
                radius: 10
                color: Theme.groupSurface
                Column {
                    id: iconText
                    x: 14
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - iconSwitch.width - 40
                    spacing: 4
                    KitText { objectName: "debugIconStyleTitle"; width: parent.width; text: debugTools.iconStyleTitle; textStyle: KitStyles.rowTitle; color: "white" }
                    KitText {
                        objectName: "debugIconStyleSubtitle"
                        width: parent.width
                        text: debugTools.iconStyleSubtitle
                        textStyle: KitStyles.footnote
                        color: debugTools.iconStyleError ? Theme.destructive : Theme.secondaryText
                        wrapMode: Text.Wrap
                        maximumLineCount: 4
                    }
                }
                KitSwitch {
                    id: iconSwitch
                    objectName: "debugIconStyleSwitch"
                    anchors.right: parent.right
                    anchors.rightMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                    on: debugTools.useAppInitialIcons
                    interactive: !debugTools.iconStyleSaving
                    onToggled: function(v) { debugTools.setIconStyle(v) }
                }
            }
            ToolRow { objectName: "debugClearAll"; title: "Clear all info"; danger: true; onTapped: debugTools.clearAll(false) }
            ToolRow { objectName: "debugUploadLog"; title: "Upload Log"; onTapped: debugTools.uploadLog(false) }
            ToolRow { objectName: "debugDeleteLog"; title: "Delete Log"; onTapped: debugTools.deleteLog(false) }
            ToolRow { objectName: "debugViewLog"; title: "View Log"; onTapped: debugTools.viewLog(false) }
            ToolRow { objectName: "debugVpnDebug"; title: "VPN Debug"; onTapped: debugTools.push(false, "/debug") }
            ToolRow { objectName: "debugActiveConnections"; title: "Active Connections"; onTapped: debugTools.push(false, "/debug/connections") }
            ToolRow { objectName: "debugToAnyPage"; title: "To Any Page"; onTapped: debugTools.toAnyPage() }
            ToolRow { objectName: "debugAutoOptimize"; title: debugTools.autoOptimizeLabel; onTapped: debugTools.toggleAutoOptimize() }
            ToolRow {
                objectName: "debugSwitchEndpoint"
                title: debugTools.endpointRowLabel
                dimmed: debugTools.endpointsLoading
                onTapped: if (!debugTools.endpointsLoading) debugTools.switchEndpoint(false)
            }
        }
    }

    component ToolRow: Rectangle {
        id: row
        property string title: ""
        property bool danger: false
        property bool dimmed: false
        signal tapped()
        width: parent ? parent.width : 300
        height: 48
        radius: 10
        color: area.pressed ? Theme.cardSurface : Theme.groupSurface
        KitText {
            objectName: row.objectName + "Title"
            x: 14
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 40
            text: row.title
            textStyle: KitStyles.rowTitle
            color: row.danger ? Theme.destructive : row.dimmed ? Theme.secondaryText : "white"
        }
        PlainText { anchors.right: parent.right; anchors.rightMargin: 14; anchors.verticalCenter: parent.verticalCenter; text: LayoutMirroring.enabled ? "\u2039" : "\u203A"; font.pixelSize: 20; color: Theme.tertiaryText }
        MouseArea { id: area; anchors.fill: parent; onClicked: row.tapped() }
    }

    // The confirmations of this panel: "Tip", the message, "cancel" and "confirm".
    ConfirmDialog {
        id: confirm
        objectName: "debugConfirm"
        property int requestId: 0
        onAnswered: function(ok) { debugTools.answer(requestId, ok) }
    }
    // "Enter Route": one line, "Go" gives the text as typed; dismissing gives nothing.
    Popup {
        id: routeDialog
        objectName: "debugRouteDialog"
        property int requestId: 0
        property bool went: false
        function ask(id) { requestId = id; went = false; routeField.text = ""; open() }
        parent: Overlay.overlay
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        width: Math.min(380, (parent ? parent.width : 380) - 48)
        x: ((parent ? parent.width : width) - width) / 2
        y: ((parent ? parent.height : height) - height) / 2
        padding: 24
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
        background: Rectangle { radius: 18; color: Theme.cardSurface }
        onOpened: routeField.inputItem.forceActiveFocus()
        onClosed: debugTools.answer(requestId, went ? routeField.text : undefined)
        contentItem: Column {
            spacing: 16
            KitText { objectName: "debugRouteTitle"; text: "Enter Route"; font.pixelSize: 17; font.weight: Font.Bold; color: "white" }
            DarkTextInput { id: routeField; objectName: "debugRouteField"; width: parent.width; hint: "/debug/connections" }
            PillAction { objectName: "debugRouteGo"; anchors.right: parent.right; label: "Go"; onTapped: { routeDialog.went = true; routeDialog.close() } }
        }
    }
    // "Switch Business Endpoint": the current entry, then one row per endpoint; a row closes
    // the dialog with it, "cancel" with nothing.
    Popup {
        id: endpointDialog
        objectName: "debugEndpointDialog"
        property int requestId: 0
        property var entries: []
        property string currentText: ""
        property var choice: undefined
        function ask(id, list, head) { requestId = id; entries = list; currentText = head; choice = undefined; open() }
        parent: Overlay.overlay
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        width: Math.min(520 + 48, (parent ? parent.width : 568) - 32)
        height: Math.min(implicitHeight, (parent ? parent.height : 600) - 64)
        x: ((parent ? parent.width : width) - width) / 2
        y: ((parent ? parent.height : height) - height) / 2
        padding: 24
        Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.5) }
        background: Rectangle { radius: 18; color: Theme.cardSurface }
        onClosed: debugTools.answer(requestId, choice)
        contentItem: Column {
            spacing: 12
            KitText { objectName: "debugEndpointTitle"; text: "Switch Business Endpoint"; font.pixelSize: 17; font.weight: Font.Bold; color: "white" }
            Flickable {
                width: parent.width
                height: Math.min(list.height, 420)
                contentHeight: list.height
                clip: true
                Column {
                    id: list
                    width: parent.width
                    spacing: 12
                    KitText { objectName: "debugEndpointCurrent"; width: parent.width; text: endpointDialog.currentText; textStyle: KitStyles.rowDetail; color: Theme.secondaryText; wrapMode: Text.WrapAnywhere; maximumLineCount: 6 }
                    Repeater {
                        model: endpointDialog.entries
                        // The same endpoint tile as the TV panel's and the settings' gallery.
                        delegate: EndpointTile {
                            objectName: "debugEndpoint_" + index
                            width: list.width
                            kind: modelData.kind
                            description: modelData.description
                            current: modelData.current
                            readonly property bool checked: modelData.current
                            onRowActivated: { endpointDialog.choice = index; endpointDialog.close() }
                        }
                    }
                }
            }
            PillAction { objectName: "debugEndpointCancel"; anchors.right: parent.right; label: shell.tr("cancel"); onTapped: endpointDialog.close() }
        }
    }
    Connections {
        target: debugTools
        function onConfirmRequested(id, tv, title, message, confirmLabel, destructive) {
            if (tv) return
            confirm.requestId = id
            confirm.title = title
            confirm.message = message
            confirm.confirmLabel = confirmLabel
            confirm.destructive = destructive
            confirm.ask()
        }
        function onRouteRequested(id) { routeDialog.ask(id) }
        function onEndpointsRequested(id, tv, rows, header) { if (!tv) endpointDialog.ask(id, rows, header) }
    }
}
