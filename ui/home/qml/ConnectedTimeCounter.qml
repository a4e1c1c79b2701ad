import QtQuick
import ".."

// The time the tunnel has been up, as hours:minutes:seconds (hours neither wrapped nor capped),
// centred on one line. The home model formats it from the connected-since time and redraws it
// once a second while the tunnel is up; the counter only picks its colour, size and weight.
PlainText {
    id: counter
    property real fontSize: 12
    property int fontWeight: Font.Medium
    horizontalAlignment: Text.AlignHCenter
    text: homePage.elapsed
    color: Theme.accent
    font.pixelSize: fontSize
    font.weight: fontWeight
    lineHeightMode: Text.ProportionalHeight
    lineHeight: 1.2
    wrapMode: Text.NoWrap
    elide: Text.ElideRight
    maximumLineCount: 1
}
