import QtQuick
import QtQuick.Controls
import Tavo.Kit 1.0
import ".."

// The desktop shell's small icon button: a 14-pixel icon in a 30 × 28 box of radius 7 (compact)
// or 34 × 28 of radius 4; grey (white at 40 %) turning white while hovered; a 2-pixel white
// border while focused; an arrow cursor and an optional tooltip. The icon is a glyph (`icon`) or
// a picture (`source`, tinted the same way; `imageName` names it).
FocusScope {
    id: root
    property string icon: ""
    property url source: ""
    property string imageName: ""
    property string tooltip: ""
    property bool compact: true
    readonly property bool hovered: area.containsMouse
    signal activated()
    activeFocusOnTab: true
    implicitWidth: compact ? 30 : 34
    implicitHeight: 28
    Accessible.role: Accessible.Button
    Accessible.name: tooltip
    Keys.onPressed: function(e) {
        if (e.isAutoRepeat) return
        if (e.key === Qt.Key_Return || e.key === Qt.Key_Enter || e.key === Qt.Key_Space) { e.accepted = true; root.activated() }
    }
    Rectangle {
        anchors.fill: parent
        radius: root.compact ? 7 : 4
        color: "transparent"
        border.width: root.activeFocus ? 2 : 0
        border.color: "white"
    }
    TintedImage {
        objectName: root.imageName
        visible: root.source != ""
        anchors.centerIn: parent
        width: 14; height: 14
        source: root.source
        color: root.hovered ? "white" : Qt.rgba(1, 1, 1, 0.4)
    }
    PlainText {
        visible: root.source == ""
        anchors.centerIn: parent
        text: root.icon
        font.pixelSize: 14
        wrapMode: Text.NoWrap
        color: root.hovered ? "white" : Qt.rgba(1, 1, 1, 0.4)
    }
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.ArrowCursor
        onClicked: root.activated()
    }
    KitToolTip { visible: area.containsMouse && root.tooltip !== ""; text: root.tooltip }
}
