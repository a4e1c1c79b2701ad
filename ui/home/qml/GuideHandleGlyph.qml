import QtQuick

// The handle mark of the home sheet: 36 by 9, white-blue at 30 %, a bar that bends into a
// downward chevron as `bend` goes from 0 to 1 (the sheet's expansion: open, it points to where
// a pull takes it). Repainted when the bend or the colour changes.
Canvas {
    id: glyph
    property real bend: 0
    property color color: Qt.rgba(0.92, 0.95, 1, 0.3)
    width: 36; height: 9
    onBendChanged: requestPaint()
    onColorChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const b = Math.max(0, Math.min(1, bend))
        const w = 5, r = w / 2
        // The ends rise and the middle drops by up to two points each: a chevron at full bend.
        const ends = height / 2 - 2 * b, middle = height / 2 + 2 * b
        ctx.lineWidth = w
        ctx.lineCap = "round"
        ctx.lineJoin = "round"
        ctx.strokeStyle = glyph.color
        ctx.beginPath()
        ctx.moveTo(r, ends)
        ctx.lineTo(width / 2, middle)
        ctx.lineTo(width - r, ends)
        ctx.stroke()
    }
}
