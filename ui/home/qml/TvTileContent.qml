import QtQuick
import ".."

// The inside of a TV home tile: at the top a row 24 high with the leading piece and, when given,
// 10 of space and the trailing one (a latency badge); at the bottom the title (white, 15,
// weight 500, line height 1.2, one line, cut with an ellipsis) and, when given, the subtitle
// (grey 0.702, 12, line height 1.2, one line).
Item {
    id: tile
    property Component leading: null
    property string title: ""
    property string subtitle: ""
    property Component trailing: null
    implicitHeight: 24 + titleText.implicitHeight + (subtitle.length > 0 ? subtitleText.implicitHeight : 0) + 8
    Row {
        height: 24
        spacing: 10
        Loader { anchors.verticalCenter: parent.verticalCenter; sourceComponent: tile.leading }
        Loader {
            anchors.verticalCenter: parent.verticalCenter
            active: tile.trailing !== null
            visible: active
            sourceComponent: tile.trailing
        }
    }
    Column {
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        PlainText {
            id: titleText
            objectName: tile.objectName.length > 0 ? tile.objectName + "Title" : ""
            width: parent.width
            text: tile.title
            color: "white"
            font.pixelSize: 15; font.weight: Font.Medium
            lineHeight: 1.2
            wrapMode: Text.NoWrap; elide: Text.ElideRight
        }
        PlainText {
            id: subtitleText
            objectName: tile.objectName.length > 0 ? tile.objectName + "Subtitle" : ""
            visible: tile.subtitle.length > 0
            width: parent.width
            text: tile.subtitle
            color: Qt.rgba(0.702, 0.702, 0.702, 1)
            font.pixelSize: 12
            lineHeight: 1.2
            wrapMode: Text.NoWrap; elide: Text.ElideRight
        }
    }
}
