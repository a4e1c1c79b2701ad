import QtQuick
import ".."

// A notice entry: bell tile, title and a one-line body (left out when blank), chevron.
InfoCard {
    id: root
    property string noticeTitle: ""
    property string body: ""
    tappable: true
    padding: 12
    Row {
        width: parent.width
        height: Math.max(32, texts.implicitHeight)
        spacing: 12
        IconTile {
            tone: "neutral"
            anchors.verticalCenter: parent.verticalCenter
            // The bell, drawn: no font here is sure to hold a plain one.
            Canvas {
                objectName: "noticeBell"
                anchors.centerIn: parent
                width: 16; height: 16
                onPaint: {
                    const c = getContext("2d")
                    c.reset()
                    c.fillStyle = "white"
                    c.beginPath()
                    c.moveTo(8, 1.5)
                    c.bezierCurveTo(5, 1.5, 3.5, 3.8, 3.5, 6.5)
                    c.lineTo(3.5, 9.5); c.lineTo(2, 12); c.lineTo(14, 12); c.lineTo(12.5, 9.5); c.lineTo(12.5, 6.5)
                    c.bezierCurveTo(12.5, 3.8, 11, 1.5, 8, 1.5)
                    c.closePath()
                    c.fill()
                    c.beginPath()
                    c.arc(8, 13, 1.8, 0, Math.PI)
                    c.fill()
                }
            }
        }
        Column {
            id: texts
            width: parent.width - 32 - 12 - 12 - 12
            anchors.verticalCenter: parent.verticalCenter
            KitText { objectName: "noticeRowTitle"; width: parent.width; text: root.noticeTitle; textStyle: KitStyles.rowDetail; font.weight: Font.DemiBold; color: "white" }
            KitText {
                objectName: "noticeRowBody"
                width: parent.width
                visible: root.body.trim() !== ""
                text: root.body
                textStyle: KitStyles.footnote
                color: Theme.secondaryText
            }
        }
        PlainText { text: LayoutMirroring.enabled ? "\u2039" : "\u203A"; color: Theme.tertiaryText; font.pixelSize: 22; anchors.verticalCenter: parent.verticalCenter }
    }
}
