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
    // The value texts the rate block keeps room for (the recent maximum, and 999.9 Kbps while
    // the recent minimum lies below 1 Mbps), so that the block keeps its width as the rate moves.
    property var reservedRates: homePage.reservedRates
    // A value text of 8 characters or more stacks the chart under the rate block.
    readonly property bool stacked: card.downValue.length > 7
    Column {
        id: content
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 14 }
        spacing: 6
        Flow {
            width: parent.width
            spacing: 12
            Column {
                id: rateBlock
                width: Math.max(rateWidth + unit.implicitWidth + 4, caption.implicitWidth, title.implicitWidth)
                // The widest of the shown value and the reserved ones.
                readonly property real rateWidth: {
                    let w = rate.implicitWidth
                    for (let i = 0; i < reserved.count; ++i) if (reserved.itemAt(i)) w = Math.max(w, reserved.itemAt(i).implicitWidth)
                    return w
                }
                PlainText { id: title; objectName: "liveTrafficTitle"; text: shell.revision < 0 ? "" : shell.tr("home_live_traffic"); font.pixelSize: 15; font.weight: Font.DemiBold; wrapMode: Text.NoWrap }
                Item {
                    width: rateBlock.rateWidth + 4 + unit.implicitWidth
                    height: rate.implicitHeight
                    Repeater {
                        id: reserved
                        model: card.connected ? card.reservedRates : []
                        PlainText { visible: false; text: modelData; font: rate.font; wrapMode: Text.NoWrap }
                    }
                    PlainText { id: rate; objectName: "downRate"; text: card.downValue; font.pixelSize: 40; font.weight: Font.DemiBold; wrapMode: Text.NoWrap }
                    PlainText { id: unit; objectName: "downUnit"; x: rateBlock.rateWidth + 4; anchors.baseline: rate.baseline; text: card.downUnit; font.pixelSize: 15; font.weight: Font.Medium; color: Theme.secondaryText; wrapMode: Text.NoWrap }
                }
                PlainText { id: caption; text: shell.revision < 0 ? "" : shell.tr("home_download_speed"); font.pixelSize: 13; color: Theme.secondaryText; wrapMode: Text.NoWrap }
            }
            Canvas {
                id: chart
                objectName: "trafficChart"
                // Beside the rate block with at least 120 of width, else under it, 48 high.
                readonly property bool below: card.stacked || parent.width - rateBlock.width - 12 < 120
                width: below ? parent.width : parent.width - rateBlock.width - 12
                height: below ? 48 : rateBlock.height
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
