import QtQuick
import "../kit"
import ".."

// The live traffic card: the download rate in large figures, a chart of the recent download
// rates, and a footer with the upload rate and the session's amount. Not connected it keeps
// its layout with "--" and a dashed baseline.
Rectangle {
    id: card
    objectName: "liveTrafficCard"
    radius: 16
    color: Theme.groupSurface
    implicitHeight: content.implicitHeight + 28
    // The home page's figures; the home cards preview gives sample ones.
    property bool connected: homePage.status === "connected"
    property string downValue: homePage.downValue
    property string downUnit: homePage.downUnit
    property string upText: homePage.upText
    property string sessionText: homePage.sessionText
    property var samples: homePage.samples
    Column {
        id: content
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 14 }
        spacing: 6
        Row {
            width: parent.width
            height: 72
            spacing: 12
            Column {
                id: rateBlock
                width: Math.max(rate.implicitWidth + unit.implicitWidth + 4, caption.implicitWidth, title.implicitWidth)
                PlainText { id: title; objectName: "liveTrafficTitle"; text: shell.revision < 0 ? "" : shell.tr("home_live_traffic"); font.pixelSize: 15; font.weight: Font.DemiBold; wrapMode: Text.NoWrap }
                Row {
                    spacing: 4
                    PlainText { id: rate; objectName: "downRate"; text: card.downValue; font.pixelSize: 32; font.weight: Font.DemiBold; wrapMode: Text.NoWrap }
                    PlainText { id: unit; objectName: "downUnit"; anchors.baseline: rate.baseline; text: card.downUnit; font.pixelSize: 15; font.weight: Font.Medium; color: Theme.secondaryText; wrapMode: Text.NoWrap }
                }
                PlainText { id: caption; text: shell.revision < 0 ? "" : shell.tr("home_download_speed"); font.pixelSize: 13; color: Theme.secondaryText; wrapMode: Text.NoWrap }
            }
            Canvas {
                id: chart
                objectName: "trafficChart"
                width: Math.max(0, parent.width - rateBlock.width - 12)
                height: parent.height
                property var samples: card.samples
                onSamplesChanged: requestPaint()
                onPaint: {
                    const ctx = getContext("2d")
                    ctx.reset()
                    ctx.lineWidth = 2
                    if (!card.connected || samples.length < 2) {
                        ctx.strokeStyle = Qt.rgba(0.922, 0.922, 0.961, 0.3)
                        ctx.setLineDash([4, 4])
                        ctx.beginPath(); ctx.moveTo(0, height - 2); ctx.lineTo(width, height - 2); ctx.stroke()
                        return
                    }
                    ctx.strokeStyle = Theme.accent
                    ctx.beginPath()
                    for (let i = 0; i < samples.length; ++i) {
                        const x = width * i / (samples.length - 1)
                        const y = (height - 2) - samples[i] * (height - 4)
                        if (i === 0) ctx.moveTo(x, y); else ctx.lineTo(x, y)
                    }
                    ctx.stroke()
                }
            }
        }
        Item {
            width: parent.width
            height: 18
            PlainText {
                objectName: "upRate"
                anchors.left: parent.left
                text: "\u2191 " + card.upText + " " + (shell.revision < 0 ? "" : shell.tr("home_live_traffic_upload"))
                font.pixelSize: 13; color: Theme.secondaryText; wrapMode: Text.NoWrap
            }
            PlainText {
                objectName: "sessionAmount"
                anchors.right: parent.right
                text: (shell.revision < 0 ? "" : shell.tr("home_session")) + " " + card.sessionText
                font.pixelSize: 13; color: Theme.secondaryText; wrapMode: Text.NoWrap
            }
        }
    }
}
