import QtQuick
import QtQuick.Controls
import ".."

// The kit's tooltip: the label in the footnote style, white on the raised dark grey with a
// faint border, shown after a short rest of the pointer on its control.
ToolTip {
    id: tip
    delay: 500
    padding: 8
    font.family: Theme.bodyFont
    font.pixelSize: KitStyles.footnote.size
    contentItem: KitText {
        objectName: "kitToolTipText"
        text: tip.text
        textStyle: KitStyles.footnote
        color: "white"
    }
    background: Rectangle {
        radius: 8
        color: Theme.raised
        border.width: 1
        border.color: Theme.hairline
    }
}
