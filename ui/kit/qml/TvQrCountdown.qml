import QtQuick
import ".."

// The line under a TV page's QR code that tells when the code is renewed ("New code in 4:59"):
// 13 px, half-grey, centred, one line with an ellipsis. The owner gives the translated line,
// made once a second from the kit's tvQrRefreshCountdown, and "" once the code has expired:
// then the line is an empty box of 0 x 0.
Item {
    id: root
    property alias text: label.text
    readonly property bool counting: label.text !== ""
    // The line's natural width from the text's own measure: the label fills the box and cuts
    // itself to it, so its implicit width follows the box (0 at first) and cannot size it.
    implicitWidth: counting ? Math.ceil(metrics.advanceWidth) + 1 : 0
    TextMetrics { id: metrics; font: label.font; text: label.text }
    implicitHeight: counting ? label.implicitHeight : 0
    PlainText {
        id: label
        anchors.fill: parent
        visible: root.counting
        color: Qt.rgba(0.5, 0.5, 0.5, 1)
        font.pixelSize: 13
        font.family: "Barlow"
        font.letterSpacing: 0.2
        lineHeightMode: Text.ProportionalHeight
        lineHeight: 1.2
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.NoWrap
        maximumLineCount: 1
        elide: Text.ElideRight
    }
}
