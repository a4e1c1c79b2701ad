import QtQuick
import Tavo.Kit 1.0
import ".."

// A navigation item's icon: a glyph drawn as text, or a one-colour picture (an address starting
// with "qrc:") drawn in the same colour, `size` high.
Item {
    id: root
    property string icon: ""
    property color color: "white"
    property int size: 16
    readonly property bool picture: icon.startsWith("qrc:")
    implicitWidth: picture ? size : glyph.implicitWidth
    implicitHeight: picture ? size : glyph.implicitHeight
    Text {
        id: glyph
        visible: !root.picture
        anchors.centerIn: parent
        text: root.picture ? "" : root.icon
        color: root.color
        font.pixelSize: root.size
        textFormat: Text.PlainText
    }
    TintedImage {
        objectName: "navIconPicture"
        visible: root.picture
        anchors.centerIn: parent
        width: root.size; height: root.size
        source: root.picture ? root.icon : ""
        color: root.color
    }
}
