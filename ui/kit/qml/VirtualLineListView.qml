import QtQuick
import QtQuick.Controls
import Tavo.Kit 1.0
import ".."

// A long text, one entry per line, of which only the lines near the window are laid out. The
// last line is at the top; the view opens at, and keeps to, the bottom end while lines
// arrive. Wrapped lines, or single lines scrolling sideways to the longest laid-out line.
Item {
    id: root
    property var lines: []
    property real fontSize: 14
    property real lineHeight: 1
    property bool singleLine: false
    property color textColor: Theme.secondaryText
    property string fontFamily: "monospace"
    readonly property alias model: lm
    readonly property alias flickable: flick

    LineListModel {
        id: lm
        lines: root.lines
        fontSize: root.fontSize
        lineHeight: root.lineHeight
        singleLine: root.singleLine
        flickable: flick
    }
    onWidthChanged: lm.layout(height, width)
    onHeightChanged: lm.layout(height, width)
    Component.onCompleted: lm.layout(height, width)

    Flickable {
        id: flick
        objectName: "lineListFlickable"
        anchors.fill: parent
        clip: true
        contentHeight: lm.totalHeight + 4
        contentWidth: root.singleLine ? Math.max(width, lm.contentWidth) : width
        flickableDirection: root.singleLine ? Flickable.HorizontalAndVerticalFlick : Flickable.VerticalFlick
        boundsBehavior: Flickable.StopAtBounds
        onContentYChanged: Qt.callLater(lm.scrolled)
        onContentHeightChanged: Qt.callLater(lm.scrolled)
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        ScrollBar.horizontal: ScrollBar { policy: root.singleLine ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

        Repeater {
            model: lm
            PlainText {
                required property string line
                required property real lineTop
                required property int lineSlot
                objectName: "lineListLine"
                y: lineTop + 2
                width: root.singleLine ? implicitWidth : flick.width
                wrapMode: root.singleLine ? Text.NoWrap : Text.Wrap
                clip: !root.singleLine
                text: line
                color: root.textColor
                font.pixelSize: root.fontSize
                font.family: root.fontFamily
                lineHeightMode: Text.ProportionalHeight
                lineHeight: root.lineHeight
                horizontalAlignment: Text.AlignLeft
                LayoutMirroring.enabled: false
                onImplicitHeightChanged: lm.measured(lineSlot, implicitHeight, implicitWidth)
                Component.onCompleted: lm.measured(lineSlot, implicitHeight, implicitWidth)
            }
        }
    }
}
