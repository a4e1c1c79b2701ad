import QtQuick
import ".."

// An icon above its caption, centred on one axis: the icon at 23 in the colour, 3 of space,
// the label in the colour at 11, weight 600, on one line, cut with an ellipsis. The icon is a
// glyph text or, when it names an image, that image tinted by nothing.
Column {
    id: caption
    property string icon: ""
    property string label: ""
    property color colour: "white"
    spacing: 3
    readonly property bool isImage: icon.indexOf(":") > 0 || icon.indexOf("/") >= 0
    Item {
        anchors.horizontalCenter: parent.horizontalCenter
        width: 23; height: 23
        Image {
            visible: caption.isImage
            anchors.fill: parent
            source: caption.isImage ? caption.icon : ""
            sourceSize: Qt.size(23, 23)
            fillMode: Image.PreserveAspectFit
        }
        PlainText {
            visible: !caption.isImage
            anchors.centerIn: parent
            text: caption.isImage ? "" : caption.icon
            color: caption.colour
            font.pixelSize: 23
            wrapMode: Text.NoWrap
        }
    }
    PlainText {
        objectName: caption.objectName.length > 0 ? caption.objectName + "Label" : ""
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(implicitWidth, caption.width > 0 ? caption.width : implicitWidth)
        horizontalAlignment: Text.AlignHCenter
        text: caption.label
        color: caption.colour
        font.pixelSize: 11; font.weight: Font.DemiBold
        wrapMode: Text.NoWrap; elide: Text.ElideRight
    }
}
