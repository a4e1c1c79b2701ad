import QtQuick
import QtQuick.Controls
import ".."
import "../kit"

// "Active Connections" (route "/debug/connections"): the engine's "conn" and "proxy" listings,
// polled once per second while shown. A developer page: fixed English texts. Everything it shows
// is computed by `connectionsViewer`; the page only lays it out.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "ConnectionsViewerPage"
    color: Theme.pageSurface
    readonly property var vm: connectionsViewer
    Component.onCompleted: vm.open()
    Component.onDestruction: vm.close()

    function chipColors(style) {
        switch (style) {
        case "tcp": case "speed": case "up": return ["#FF8FB4FF", "#334C7DFF"]
        case "udp": case "pending": return ["#FFFFC46B", "#33FF9F0A"]
        case "active": case "down": return ["#FF6BE39A", "#3330D158"]
        case "closed": return ["#FFFF8A80", "#33FF453A"]
        case "backlog": return ["#FFE3B38A", "#33A2673A"]
        case "proxyUp": case "proxyDown": return ["#FFFFB38A", "#33FF7A3A"]
        case "directUp": case "directDown": case "total": return ["#FFC7C7CC", "#338E8E93"]
        default: return ["#FFD1D1D6", "#22FFFFFF"]
        }
    }

    PageTopBar {
        id: bar
        objectName: "connectionsTopBar"
        width: parent.width
        title: "Active Connections"
        onBack: if (!shell.pop()) shell.go("/debug")
        // The header's one action: refresh now, a spinner in its place while busy.
        Item {
            objectName: "connRefreshSlot"
            width: 44; height: 44
            CircleIconButton {
                objectName: "connRefresh"
                anchors.centerIn: parent
                visible: !page.vm.busy
                icon: "\u21BB"
                tooltip: "Refresh now"
                onPressed: page.vm.refresh()
            }
            LoadingAnimation {
                objectName: "connRefreshBusy"
                anchors.centerIn: parent
                visible: page.vm.busy
                width: 28; height: 28
            }
        }
    }

    Row {
        id: tabs
        anchors.top: bar.bottom
        // Anchored, so that a right-to-left layout moves the tabs to the right.
        anchors.left: parent.left
        anchors.leftMargin: 16
        spacing: 8
        Repeater {
            model: ["App View", "Proxy View"]
            delegate: Rectangle {
                objectName: index === 0 ? "connTabApp" : "connTabProxy"
                readonly property bool selected: page.vm.selectedTab === index
                width: tabLabel.implicitWidth + 32
                height: 36
                radius: 18
                color: selected ? Theme.primary : Theme.fill
                PlainText {
                    id: tabLabel
                    anchors.centerIn: parent
                    text: modelData
                    color: parent.selected ? "black" : "white"
                    font.pixelSize: 14
                    font.weight: parent.selected ? Font.DemiBold : Font.Normal
                }
                MouseArea { anchors.fill: parent; onClicked: page.vm.selectTab(index) }
            }
        }
    }

    Flickable {
        id: list
        objectName: "connList"
        anchors.top: tabs.bottom
        anchors.topMargin: 12
        anchors.bottom: parent.bottom
        width: parent.width
        contentHeight: column.height + 32
        clip: true
        boundsBehavior: Flickable.DragOverBounds
        property bool pulled: false
        onContentYChanged: if (contentY < -72 && dragging) pulled = true
        onDraggingChanged: if (!dragging && pulled) { pulled = false; page.vm.refresh() }
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: column
            width: Math.min(960, page.width - 32)
            anchors.left: parent.left
            anchors.leftMargin: 16
            spacing: 12

            // ---- summary card ----
            Rectangle {
                objectName: "connSummary"
                width: parent.width
                height: summary.height + 32
                radius: 16
                color: Theme.groupSurface
                Column {
                    id: summary
                    x: 16; y: 16
                    width: parent.width - 32
                    spacing: 10
                    Row {
                        spacing: 10
                        PlainText { text: "Live snapshot"; color: "white"; font.pixelSize: 18; font.weight: Font.DemiBold }
                        Rectangle {
                            objectName: "connAutoChip"
                            height: 26
                            width: autoLabel.implicitWidth + 20
                            radius: 13
                            color: page.vm.autoRefresh ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.2) : Theme.fill
                            PlainText {
                                id: autoLabel
                                objectName: "connAutoLabel"
                                anchors.centerIn: parent
                                text: page.vm.autoRefresh ? "\u27F3 Auto 1s" : "\u261D Manual"
                                color: "white"
                                font.pixelSize: 13
                            }
                            MouseArea { anchors.fill: parent; onClicked: page.vm.toggleAutoRefresh() }
                        }
                    }
                    PlainText {
                        objectName: "connSubtitle"
                        width: parent.width
                        text: page.vm.subtitle
                        color: Theme.secondaryText
                        font.pixelSize: 13
                        wrapMode: Text.Wrap
                    }
                    Repeater {
                        model: page.vm.figureRows
                        delegate: Row {
                            width: summary.width
                            spacing: 8
                            Repeater {
                                model: modelData
                                delegate: Rectangle {
                                    objectName: "figure_" + modelData.label.replace(/ /g, "")
                                    property string text: modelData.value
                                    width: (summary.width - 16) / 3
                                    height: 58
                                    radius: 12
                                    readonly property var colors: modelData.style === "plain" ? ["white", Theme.cardSurface] : page.chipColors(modelData.style)
                                    color: colors[1]
                                    Column {
                                        x: 12; anchors.verticalCenter: parent.verticalCenter
                                        spacing: 2
                                        PlainText { text: modelData.label; color: Theme.secondaryText; font.pixelSize: 12 }
                                        PlainText {
                                            text: modelData.value
                                            color: parent.parent.colors[0]
                                            font.pixelSize: 17
                                            font.weight: Font.DemiBold
                                        }
                                    }
                                }
                            }
                        }
                    }
                    Rectangle {
                        objectName: "connErrorBox"
                        visible: page.vm.errorText !== ""
                        width: parent.width
                        height: visible ? errorLabel.implicitHeight + 20 : 0
                        radius: 10
                        color: "#33FF453A"
                        PlainText {
                            id: errorLabel
                            objectName: "connError"
                            x: 12; y: 10
                            width: parent.width - 24
                            text: page.vm.errorText
                            color: "#FFFF8A80"
                            font.pixelSize: 13
                            wrapMode: Text.Wrap
                        }
                    }
                }
            }

            // ---- filter box ----
            Column {
                width: parent.width
                spacing: 6
                Row {
                    width: parent.width
                    spacing: 8
                    PlainText { anchors.verticalCenter: parent.verticalCenter; text: "\u2315"; color: Theme.secondaryText; font.pixelSize: 22 }
                    DarkTextInput {
                        id: filterField
                        objectName: "connFilter"
                        width: parent.width - 30 - (clearButton.visible ? clearButton.width + 8 : 0)
                        hint: "Filter connections"
                        text: page.vm.filterText
                        onEdited: function(t) { page.vm.setFilter(t) }
                        Component.onCompleted: inputItem.objectName = "connFilterInput"
                    }
                    CircleIconButton {
                        id: clearButton
                        objectName: "connClearFilter"
                        anchors.verticalCenter: parent.verticalCenter
                        visible: page.vm.showClear
                        icon: "\u2715"
                        tooltip: "Clear filter"
                        onPressed: { page.vm.setFilter(""); filterField.inputItem.cursorPosition = 0 }
                    }
                }
                PlainText {
                    objectName: "connFilterLine"
                    width: parent.width
                    text: page.vm.filterLine
                    color: Theme.secondaryText
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
            }

            // ---- body ----
            LoadingAnimation {
                objectName: "connSpinner"
                visible: page.vm.body === "spinner"
                anchors.horizontalCenter: parent.horizontalCenter
            }
            Column {
                objectName: "connEmpty"
                visible: page.vm.body === "empty"
                width: parent.width
                spacing: 6
                topPadding: 24
                PlainText { anchors.horizontalCenter: parent.horizontalCenter; text: "\u26D3"; color: Theme.tertiaryText; font.pixelSize: 36 }
                PlainText { objectName: "connEmptyTitle"; anchors.horizontalCenter: parent.horizontalCenter; text: page.vm.emptyTitle; color: "white"; font.pixelSize: 17; font.weight: Font.DemiBold }
                PlainText { objectName: "connEmptyText"; anchors.horizontalCenter: parent.horizontalCenter; text: page.vm.emptyText; color: Theme.secondaryText; font.pixelSize: 13 }
            }
            Repeater {
                model: page.vm.body === "cards" ? page.vm.cards : []
                delegate: ConnectionCard {
                    objectName: "connCard_" + index
                    width: column.width
                    card: modelData
                    cardIndex: index
                    chipColors: page.chipColors
                    onCarrierTapped: function(c) { page.vm.filterByCarrier(c) }
                    onTcpToggled: function(key) { page.vm.toggleTcpPanel(key) }
                }
            }
        }
    }
}
