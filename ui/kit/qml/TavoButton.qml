import QtQuick
import ".."

// The TV button: kind "normal", "primary", "primaryMuted" or "danger".
FocusPressable {
    id: root
    property string label: ""
    property string kind: "normal"
    property string leadingIcon: ""
    property string trailingIcon: ""
    property real buttonHeight: 48
    property real labelSize: 16
    property real minWidth: 0
    readonly property color bg: kind === "primary" ? Theme.accent : focused ? "white" : kind === "danger" ? "transparent" : Theme.darkGrey
    readonly property color fg: kind === "primary" ? "black" : focused ? "black" : kind === "danger" ? Theme.destructive : "white"
    // The face's corners, also followed by the TV focus outline.
    readonly property real radius: height / 2
    // A focused primary button wears its own white border and shadow: that is its focus mark,
    // so the TV focus outline leaves it. The other kinds turn white and are outlined.
    readonly property bool kitNoFocusHighlight: kind === "primary"
    implicitHeight: buttonHeight
    implicitWidth: Math.max(minWidth, content.implicitWidth + 40)
    Rectangle {
        objectName: "tavoButtonShadow"
        visible: root.focused && root.kind === "primary"
        anchors.fill: face
        anchors.margins: -6
        radius: root.radius + 6
        color: Qt.rgba(0, 0, 0, 0.35)
    }
    Rectangle {
        id: face
        anchors.fill: parent
        radius: root.radius
        color: root.bg
        border.width: root.focused && root.kind === "primary" ? 3 : 0
        border.color: "white"
        Row {
            id: content
            anchors.centerIn: parent
            spacing: 8
            PlainText { visible: root.leadingIcon !== ""; text: root.leadingIcon; color: root.fg; font.pixelSize: root.labelSize; anchors.verticalCenter: parent.verticalCenter }
            PlainText {
                objectName: "tavoButtonLabel"
                text: root.label
                color: root.fg
                font.pixelSize: root.labelSize
                font.weight: root.kind === "primary" ? Font.Bold : Font.Medium
                wrapMode: Text.NoWrap
                anchors.verticalCenter: parent.verticalCenter
            }
            PlainText { visible: root.trailingIcon !== ""; text: root.trailingIcon; color: root.fg; font.pixelSize: root.labelSize; anchors.verticalCenter: parent.verticalCenter }
        }
    }
}
