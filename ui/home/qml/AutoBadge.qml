import QtQuick
import ".."

// The mark of an automatic route: a 34 x 18 outlined box with "AUTO".
Rectangle {
    objectName: "autoBadge"
    width: 34; height: 18
    radius: 8
    color: "transparent"
    border.width: 1
    border.color: Qt.rgba(0.8, 0.9, 1, 0.3)
    PlainText {
        anchors.centerIn: parent
        text: "AUTO"
        color: "white"
        // 6.3 high: 7 scaled by 0.9 (pixel sizes are whole).
        font.pixelSize: 7; scale: 0.9; font.weight: Font.DemiBold
        wrapMode: Text.NoWrap
    }
}
