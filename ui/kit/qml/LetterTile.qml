import QtQuick
import Tavo.Kit 1.0
import ".."

// The initial of a name (first user-perceived character, upper-cased; "?" for a blank name)
// on a dark grey rounded square.
Rectangle {
    id: root
    property string name: ""
    property real size: 40
    readonly property bool small: size < 40
    width: size; height: size
    radius: small ? size * 0.22 : size * 0.28
    color: Theme.darkGrey
    PlainText {
        objectName: "letterTileText"
        anchors.centerIn: parent
        width: parent.width - 4
        horizontalAlignment: Text.AlignHCenter
        text: Kit.initialLetter(root.name)
        color: "#FF8E8E93"
        font.weight: Font.DemiBold
        font.pixelSize: root.small ? 20 : 24
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: 8
        wrapMode: Text.NoWrap
        maximumLineCount: 1
    }
}
