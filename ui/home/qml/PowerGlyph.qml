import QtQuick

// The power symbol painted in `ink`: what the power switch shows where one of its pictures
// cannot be read.
Canvas {
    id: glyph
    objectName: "powerGlyph"
    property color ink: "white"
    onInkChanged: requestPaint()
    onWidthChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const line = width * 0.085, c = width / 2, r = width / 2 - line
        ctx.lineWidth = line
        ctx.lineCap = "round"
        ctx.strokeStyle = ink
        ctx.beginPath(); ctx.arc(c, c, r, -Math.PI / 2 + 0.6, 3 * Math.PI / 2 - 0.6); ctx.stroke()
        ctx.beginPath(); ctx.moveTo(c, c - r - 1); ctx.lineTo(c, c); ctx.stroke()
    }
}
