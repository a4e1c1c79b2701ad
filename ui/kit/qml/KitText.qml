import QtQuick
import ".."

// A kit text: always plain, one of the kit's text styles, one line with an ellipsis unless
// wrapping is asked for.
PlainText {
    property var textStyle: KitStyles.rowTitle
    font.pixelSize: textStyle.size
    font.weight: textStyle.weight
    font.letterSpacing: textStyle.spacing
    font.family: Theme.bodyFont
    lineHeightMode: Text.ProportionalHeight
    lineHeight: textStyle.lineHeight
    wrapMode: Text.NoWrap
    elide: Text.ElideRight
    maximumLineCount: 1
}
