import QtQuick
import ".."

// One connection of the "Active Connections" page: chips, address lines, traffic chips, the
// TCP link-quality panel (proxied streams with kernel metrics) and the creation time.
Rectangle {
    id: root
    property var card: ({})
    property int cardIndex: 0
    property var chipColors: function(style) { return ["white", "#22FFFFFF"] }
    signal carrierTapped(string carrier)
    signal tcpToggled(string key)
    height: content.height + 28
    radius: 16
    color: Theme.groupSurface
    border.width: 1
    border.color: Theme.hairline

    component Chip: Rectangle {
        property string text: ""
        property string style: "neutral"
        readonly property var colors: root.chipColors(style)
        height: 24
        width: chipLabel.implicitWidth + 16
        radius: 12
        color: colors[1]
        PlainText {
            id: chipLabel
            anchors.centerIn: parent
            text: parent.text
            color: parent.colors[0]
            font.pixelSize: 12
            font.weight: Font.DemiBold
        }
    }

    Column {
        id: content
        x: 14; y: 14
        width: parent.width - 28
        spacing: 10

        Item {
            width: parent.width
            height: Math.max(chips.height, updatedCol.height)
            Flow {
                id: chips
                objectName: "connChips_" + root.cardIndex
                width: parent.width - updatedCol.width - 12
                spacing: 6
                Repeater {
                    model: root.card.chips || []
                    delegate: Chip {
                        objectName: "connChip_" + root.cardIndex + "_" + index
                        text: modelData.text
                        style: modelData.style
                        MouseArea {
                            anchors.fill: parent
                            enabled: modelData.style === "carrier"
                            onClicked: root.carrierTapped(root.card.carrier)
                        }
                    }
                }
            }
            Column {
                id: updatedCol
                anchors.right: parent.right
                PlainText { anchors.right: parent.right; text: "Updated"; color: Theme.tertiaryText; font.pixelSize: 11 }
                PlainText {
                    anchors.right: parent.right
                    text: root.card.updated || "--"
                    color: Theme.secondaryText
                    font.pixelSize: 13
                }
            }
        }

        Repeater {
            model: root.card.lines || []
            delegate: Row {
                width: content.width
                spacing: 8
                PlainText { width: 64; text: modelData.label; color: Theme.secondaryText; font.pixelSize: 13 }
                PlainText {
                    objectName: "connLine_" + root.cardIndex + "_" + modelData.label
                    width: parent.width - 72
                    text: modelData.value
                    color: "white"
                    font.pixelSize: 13
                    wrapMode: Text.WrapAnywhere
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
            }
        }

        Flow {
            visible: (root.card.metrics || []).length > 0
            width: parent.width
            spacing: 6
            Repeater {
                model: root.card.metrics || []
                delegate: Chip {
                    objectName: "connMetric_" + root.cardIndex + "_" + index
                    text: modelData.text
                    style: modelData.style
                }
            }
        }

        // ---- TCP link quality ----
        Column {
            readonly property var tcp: root.card.tcp
            visible: tcp !== undefined
            width: parent.width
            spacing: 6
            Rectangle {
                objectName: "connTcpHeader_" + root.cardIndex
                width: parent.width
                height: 30
                radius: 8
                color: Theme.cardSurface
                PlainText {
                    objectName: "connTcpTitle_" + root.cardIndex
                    x: 10; anchors.verticalCenter: parent.verticalCenter
                    text: parent.parent.tcp ? (parent.parent.tcp.expanded ? "\u25B4 " : "\u25BE ") + "Link quality · " + parent.parent.tcp.count : ""
                    color: "white"
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                }
                MouseArea { anchors.fill: parent; onClicked: root.tcpToggled(root.card.key) }
            }
            Flow {
                width: parent.width
                spacing: 6
                visible: parent.tcp !== undefined && (parent.tcp.badge !== "" || parent.tcp.items.length > 0)
                Chip {
                    visible: parent.parent.tcp !== undefined && parent.parent.tcp.badge !== ""
                    text: parent.parent.tcp ? parent.parent.tcp.badge : ""
                    style: parent.parent.tcp && parent.parent.tcp.badgeGreen ? "active" : "pending"
                }
                Repeater {
                    model: parent.parent.tcp ? parent.parent.tcp.items : []
                    delegate: PlainText { text: modelData; color: Theme.secondaryText; font.pixelSize: 12; height: 24; verticalAlignment: Text.AlignVCenter }
                }
            }
            Repeater {
                model: parent.tcp && parent.tcp.expanded ? parent.tcp.sections : []
                delegate: Column {
                    width: content.width
                    spacing: 4
                    PlainText { text: modelData.title; color: "white"; font.pixelSize: 13; font.weight: Font.Bold; topPadding: 4 }
                    Repeater {
                        model: modelData.rows
                        delegate: Column {
                            width: content.width
                            Item {
                                width: parent.width
                                height: 20
                                PlainText { text: modelData.title; color: Theme.label; font.pixelSize: 13 }
                                PlainText { anchors.right: parent.right; text: modelData.value; color: "white"; font.pixelSize: 13 }
                            }
                            PlainText {
                                visible: modelData.help !== ""
                                width: parent.width
                                text: modelData.help
                                color: Theme.tertiaryText
                                font.pixelSize: 11
                                wrapMode: Text.Wrap
                            }
                        }
                    }
                }
            }
        }

        PlainText {
            visible: (root.card.created || "") !== ""
            text: root.card.created || ""
            color: Theme.tertiaryText
            font.pixelSize: 12
        }
    }
}
