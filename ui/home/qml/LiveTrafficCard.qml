import QtQuick
import Tavo.Kit 1.0
import "../kit"
import ".."

// The live traffic card: the download rate in large figures, a chart of the recent download
// rates, and a footer with the upload rate and the session's amount. Not connected it keeps
// its layout with "--" and a dashed baseline. Each fresh rate slides the chart one sample on
// over a second. Pushed away by the home's sheet (hideProgress towards 1) it fades and rises.
// Its panel is glass over `backdrop` (the page's field of dots) where the scene graph draws
// shaders, the plain surface elsewhere.
Rectangle {
    id: card
    objectName: "liveTrafficCard"
    radius: 16
    color: "transparent"
    property Item backdrop: null
    GlassPanel {
        anchors.fill: parent
        backdrop: card.backdrop
        radius: card.radius
        plainColor: Theme.groupSurface
    }
    implicitHeight: content.implicitHeight + 28
    property real hideProgress: 0
    readonly property var hide: Kit.cardHide(hideProgress, shell.reduceMotion)
    opacity: hide.opacity
    transform: Translate { y: card.hide.shiftY }
    // The chart's slide from one sample to the next (0..1); drawn at 0 with reduced motion.
    property real slide: 0
    // Restarted by every fresh rate, so while connected it never rests: ambient motion, like an
    // endless animation, that no one waits to end.
    NumberAnimation { id: slideRun; property bool ambient: true; target: card; property: "slide"; from: 0; to: 1; duration: 1000 }
    // The home page's intake of fresh states; the preview's fixed samples do not slide.
    Connections {
        target: card.live ? homePage : null
        function onTrafficTaken(slides) {
            slideRun.stop()
            if (slides && !shell.reduceMotion) slideRun.start()
            else card.slide = 0
        }
    }
    property bool live: true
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
    // Stacked (a value text of 8 characters or more): the title, the rate block, the chart 48
    // high and the footer one under the other. Otherwise the left column may take the width
    // less 12 and 120, so that the chart keeps at least 120 beside it: the title stands in the
    // left column above the rate block when it fits there on one line, else above the row.
    readonly property bool stacked: card.downValue.length > 7
    // Laid out from the reading side: in a right-to-left layout the title and the rate stand at
    // the right and the chart at their left.
    readonly property bool mirrored: LayoutMirroring.enabled
    readonly property real leftMax: Math.max(0, content.width - 12 - 120)
    readonly property bool titleInColumn: !stacked && titleMeasure.width <= leftMax
    TextMetrics { id: titleMeasure; text: shell.revision < 0 ? "" : shell.tr("home_live_traffic"); font.pixelSize: 15; font.weight: Font.DemiBold }
    Column {
        id: content
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 14 }
        spacing: 6
        // The title above the row (it does not fit the left column, or stacked).
        PlainText {
            objectName: "liveTrafficTitle"
            visible: !card.titleInColumn
            width: parent.width
            text: title.text
            font: title.font
            wrapMode: Text.NoWrap; elide: Text.ElideRight; maximumLineCount: 1
        }
        Item {
            id: topRow
            objectName: "liveTrafficRow"
            width: parent.width
            height: card.stacked ? leftColumn.height + 6 + 48 : leftColumn.height
            Column {
                id: leftColumn
                x: card.mirrored ? parent.width - width : 0
                width: card.stacked ? parent.width : Math.min(card.leftMax, Math.max(rateBlock.width, card.titleInColumn ? titleMeasure.width : 0))
                // The title over the rate block, when it fits the left column on one line.
                PlainText {
                    id: title
                    objectName: "liveTrafficTitle"
                    visible: card.titleInColumn
                    anchors.left: parent.left
                    text: shell.revision < 0 ? "" : shell.tr("home_live_traffic")
                    font.pixelSize: 15; font.weight: Font.DemiBold
                    wrapMode: Text.NoWrap; maximumLineCount: 1
                }
                Column {
                    id: rateBlock
                    // Stacked, the block is scaled down to fit the width, kept to the left.
                    readonly property real naturalWidth: Math.max(rateWidth + unit.implicitWidth + 4, caption.implicitWidth)
                    width: naturalWidth
                    anchors.left: parent.left
                    scale: card.stacked && naturalWidth > topRow.width ? topRow.width / naturalWidth : 1
                    transformOrigin: card.mirrored ? Item.TopRight : Item.TopLeft
                    // The widest of the shown value and the reserved ones.
                    readonly property real rateWidth: {
                        let w = rate.implicitWidth
                        for (let i = 0; i < reserved.count; ++i) if (reserved.itemAt(i)) w = Math.max(w, reserved.itemAt(i).implicitWidth)
                        return w
                    }
                    Item {
                        width: rateBlock.rateWidth + 4 + unit.implicitWidth
                        height: rate.implicitHeight
                        Repeater {
                            id: reserved
                            model: card.connected ? card.reservedRates : []
                            PlainText { visible: false; text: modelData; font: rate.font; wrapMode: Text.NoWrap }
                        }
                        PlainText { id: rate; objectName: "downRate"; anchors.left: parent.left; text: card.downValue; font.pixelSize: 40; font.weight: Font.DemiBold; wrapMode: Text.NoWrap }
                        PlainText { id: unit; objectName: "downUnit"; x: card.mirrored ? parent.width - rateBlock.rateWidth - 4 - width : rateBlock.rateWidth + 4; anchors.baseline: rate.baseline; text: card.downUnit; font.pixelSize: 15; font.weight: Font.Medium; color: Theme.secondaryText; wrapMode: Text.NoWrap }
                    }
                    PlainText { id: caption; anchors.left: parent.left; text: shell.revision < 0 ? "" : shell.tr("home_download_speed"); font.pixelSize: 13; color: Theme.secondaryText; wrapMode: Text.NoWrap; maximumLineCount: 1 }
                }
            }
            TrafficSparkline {
                id: chart
                objectName: "trafficChart"
                // Beside the left column, filling the rest of the row and its height; stacked,
                // under the rate block, 48 high.
                x: card.stacked || card.mirrored ? 0 : leftColumn.width + 12
                y: card.stacked ? leftColumn.height + 6 : 0
                width: card.stacked ? parent.width : parent.width - leftColumn.width - 12
                height: card.stacked ? 48 : parent.height
                samples: card.connected ? card.samples : []
                hasData: card.connected
                progress: card.connected && !shell.reduceMotion ? card.slide : 0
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
