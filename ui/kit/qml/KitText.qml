import QtQuick
import ".."

// A kit text: always plain, one of the kit's text styles, one line with an ellipsis unless
// wrapping is asked for. Another weight than the style's is set as font.weight: the style's
// weight binding wins over font.bold.
PlainText {
    id: kitText
    property var textStyle: KitStyles.rowTitle
    font.pixelSize: textStyle.size
    font.weight: textStyle.weight
    font.letterSpacing: textStyle.spacing
    font.family: Theme.bodyFont
    lineHeightMode: Text.ProportionalHeight
    lineHeight: textStyle.lineHeight
    // The style's line height puts its extra space half above and half below each line (the
    // toolkit puts it all below, which lifts a label in its button); the box keeps its height.
    topPadding: lineHeight > 1 ? metrics.height * (lineHeight - 1) / 2 : 0
    bottomPadding: -topPadding
    FontMetrics { id: metrics; font: kitText.font }
    wrapMode: Text.NoWrap
    elide: Text.ElideRight
    maximumLineCount: 1
}
