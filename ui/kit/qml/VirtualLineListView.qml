import QtQuick
import QtQuick.Controls
import Tavo.Kit 1.0
import ".."

// A long text, one entry per line, of which only the lines near the window are laid out. The
// last line is at the top; the view opens at, and keeps to, the bottom end while lines
// arrive. Wrapped lines, or single lines scrolling sideways to the longest laid-out line.
Item {
    id: root
    property alias lines: surface.lines
    property real fontSize: 14
    property real lineHeight: 1
    property bool singleLine: false
    property color textColor: Theme.secondaryText
    property string fontFamily: "monospace"
    readonly property alias surface: surface
    readonly property alias flickable: flick

    onWidthChanged: surface.layout(height, width)
    onHeightChanged: surface.layout(height, width)
    Component.onCompleted: surface.layout(height, width)

    Flickable {
        id: flick
        objectName: "lineListFlickable"
        anchors.fill: parent
        clip: true
        contentHeight: surface.totalHeight + 4
        contentWidth: root.singleLine ? Math.max(width, surface.contentWidth) : width
        flickableDirection: root.singleLine ? Flickable.HorizontalAndVerticalFlick : Flickable.VerticalFlick
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
        ScrollBar.horizontal: ScrollBar { policy: root.singleLine ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

        // Lays out the lines near the window and draws those inside it (C++: LineListSurface).
        LineListSurface {
            id: surface
            y: 2
            fontSize: root.fontSize
            lineHeight: root.lineHeight
            singleLine: root.singleLine
            fontFamily: root.fontFamily
            textColor: root.textColor
            flickable: flick
            LayoutMirroring.enabled: false
        }
    }
}
