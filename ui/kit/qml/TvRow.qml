import QtQuick
import ".."

// A TV list row: white when focused; the select key does nothing on a disabled row, which
// still takes the focus. trailing: "radio", "switch", "value" or "text".
FocusPressable {
    id: root
    property string title: ""
    property string subtitle: ""
    property string trailing: ""
    property bool selected: false
    property bool switchOn: false
    property string valueText: ""
    property string leadingIcon: ""
    property color background: "#FF1C1C1E"
    property real maxWidth: 960
    property bool rowEnabled: true
    signal rowActivated()
    focusScale: 1.0
    onActivated: if (rowEnabled) rowActivated()
    implicitHeight: Math.max(48, texts.implicitHeight + 20)
    implicitWidth: Math.min(maxWidth, parent ? parent.width : maxWidth)
    readonly property color titleColour: focused ? "black" : rowEnabled ? Theme.lightGrey : Theme.midGrey
    readonly property color secondaryColour: focused ? "#FF3A3A3C" : Theme.lightGrey
    // The face's corners, also followed by the TV focus outline.
    readonly property real radius: 12
    Rectangle {
        anchors.fill: parent
        radius: root.radius
        color: root.focused ? "white" : root.background
        Row {
            anchors.fill: parent
            anchors.leftMargin: 16; anchors.rightMargin: 16
            spacing: 12
            TvRadio {
                visible: root.trailing === "radio"
                selected: root.selected; focused: root.focused
                anchors.verticalCenter: parent.verticalCenter
            }
            // One width for every icon glyph, so the rows' titles line up.
            PlainText { visible: root.leadingIcon !== ""; width: 18; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.NoWrap; text: root.leadingIcon; color: root.titleColour; font.pixelSize: 18; anchors.verticalCenter: parent.verticalCenter }
            Column {
                id: texts
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - trailingItem.width - (root.trailing === "radio" ? 32 : 0) - (root.leadingIcon !== "" ? 30 : 0) - 12
                PlainText { objectName: "tvRowTitle"; width: parent.width; text: root.title; color: root.titleColour; font.pixelSize: 16; wrapMode: Text.NoWrap; elide: Text.ElideRight }
                PlainText { objectName: "tvRowSubtitle"; visible: root.subtitle !== ""; width: parent.width; text: root.subtitle; color: root.secondaryColour; font.pixelSize: 13; wrapMode: Text.NoWrap; elide: Text.ElideRight }
            }
            Item {
                id: trailingItem
                anchors.verticalCenter: parent.verticalCenter
                width: root.trailing === "switch" ? 44 : root.trailing === "value" || root.trailing === "text" ? trailingText.implicitWidth + (root.trailing === "value" ? 18 : 0) : 0
                height: 26
                TvSwitch { visible: root.trailing === "switch"; on: root.switchOn }
                Row {
                    visible: root.trailing === "value" || root.trailing === "text"
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 6
                    PlainText { id: trailingText; objectName: "tvRowValue"; text: root.valueText; color: root.secondaryColour; font.pixelSize: 14; wrapMode: Text.NoWrap }
                    PlainText { visible: root.trailing === "value"; text: LayoutMirroring.enabled ? "\u2039" : "\u203A"; color: root.secondaryColour; font.pixelSize: 18 }
                }
            }
        }
    }
}
