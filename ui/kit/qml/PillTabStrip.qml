import QtQuick
import ".."

// A horizontally scrolling row of pill tabs (44 high, 12 below, 16 at each end, 8 apart): the
// pill of `currentIndex` is white with black semibold text, the others translucent grey with
// white text. A tap asks for its index (`tabRequested`); the owner moves `currentIndex`.
// After the frame in which the current tab changes, the strip scrolls it to its middle (kept
// within the scroll range), over `animationDuration` or at once when that is 0; a tab already
// centred last time is left alone, and new labels forget it. With `tabNamePrefix` each pill's
// object name is the prefix and its index (the checks find a page's tabs by it).
Item {
    id: strip
    property var labels: []
    property string tabNamePrefix: ""
    property int currentIndex: 0
    property int animationDuration: 300
    property int lastCentred: -1
    signal tabRequested(int index)
    implicitHeight: 56

    function scheduleCentring() {
        if (currentIndex === lastCentred) return
        Qt.callLater(centre)
    }
    function centre() {
        const tab = tabs.itemAt(currentIndex)
        if (!tab || tab.width <= 0 || flick.width <= 0) return
        lastCentred = currentIndex
        const wanted = row.x + tab.x + tab.width / 2 - flick.width / 2
        const target = Math.max(0, Math.min(wanted, flick.contentWidth - flick.width))
        slide.stop()
        if (animationDuration <= 0) {
            flick.contentX = target
        } else {
            slide.to = target
            slide.start()
        }
    }
    onCurrentIndexChanged: scheduleCentring()
    onLabelsChanged: { lastCentred = -1; scheduleCentring() }
    onWidthChanged: { lastCentred = -1; scheduleCentring() }
    Component.onCompleted: scheduleCentring()
    NumberAnimation {
        id: slide
        target: flick; property: "contentX"; duration: strip.animationDuration
        easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
    }
    Flickable {
        id: flick
        objectName: "pillTabScroll"
        width: parent.width
        height: 44
        contentWidth: row.width + 32
        flickableDirection: Flickable.HorizontalFlick
        clip: true
        Row {
            id: row
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            Repeater {
                id: tabs
                model: strip.labels
                delegate: Rectangle {
                    objectName: strip.tabNamePrefix !== "" ? strip.tabNamePrefix + index : "pillTab"
                    readonly property bool checked: index === strip.currentIndex
                    property string label: modelData
                    height: 32
                    width: tabText.implicitWidth + 28
                    radius: 16
                    color: checked ? "white" : Qt.rgba(0.46, 0.46, 0.5, 0.24)
                    PlainText {
                        id: tabText
                        anchors.centerIn: parent
                        text: modelData
                        font.pixelSize: 15
                        font.weight: checked ? Font.DemiBold : Font.Normal
                        color: checked ? "black" : "white"
                    }
                    MouseArea { anchors.fill: parent; onClicked: strip.tabRequested(index) }
                }
            }
        }
    }
}
