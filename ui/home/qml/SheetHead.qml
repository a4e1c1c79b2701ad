import QtQuick
import ".."

// The top of the phone home's sheet, with r = reveal and c = collapse (both clamped to 0..1):
// 16 of space left and right, 8 below and 36 - 12c above; the header (108 high) seen through a
// window r of its height, clipped at the top, taking touches only from r = 0.95 on, fading in and
// rising into place while c is 0 and standing still once the sheet collapses; under it a box
// lerp(54, 44, c) high holding the connect button, 5c above its bottom. Once c is above 0 a
// touch-transparent layer 18 high, 13c below the top, shows the sheet page's element for c.
Item {
    id: head
    property Component header: null
    property real reveal: 1
    property real collapse: 0
    // The connect button's object name; `onConnectSucceeded` and `onSettled` are what the page
    // does when a connect the button ran succeeded and when the button settled (busy no longer).
    property string connectKey: "sheetConnectButton"
    signal connectSucceeded()
    signal settled()
    // The sheet page's element drawn over the top while collapsing; it reads `collapse`.
    property Component collapsedElement: null

    readonly property real r: Math.max(0, Math.min(1, reveal))
    readonly property real c: Math.max(0, Math.min(1, collapse))
    readonly property real topSpace: 36 - 12 * c
    readonly property real boxHeight: 54 + (44 - 54) * c
    readonly property bool headerTakesTouches: r >= 0.95
    readonly property alias headerItem: headerLoader.item
    readonly property alias connectButton: button
    implicitWidth: parent ? parent.width : 0
    implicitHeight: topSpace + 108 * r + boxHeight + 8

    Column {
        x: 16
        y: head.topSpace
        width: Math.max(0, head.width - 32)
        Item {
            id: window
            objectName: head.objectName.length > 0 ? head.objectName + "HeaderWindow" : ""
            width: parent.width
            height: 108 * head.r
            clip: true
            Loader {
                id: headerLoader
                width: parent.width
                height: 108
                enabled: head.headerTakesTouches
                opacity: head.c > 0 ? 1 : head.r
                y: head.c > 0 ? 0 : -(1 - head.r) * 16
                sourceComponent: head.header
            }
        }
        Item {
            width: parent.width
            height: head.boxHeight
            ConnectButton {
                id: button
                objectName: head.connectKey
                collapse: head.c
                inBar: false
                anchors { bottom: parent.bottom; bottomMargin: 5 * head.c }
            }
        }
    }
    Loader {
        active: head.c > 0 && head.collapsedElement !== null
        y: 13 * head.c
        width: head.width
        height: 18
        enabled: false
        sourceComponent: head.collapsedElement
    }

    // The settle and success reports of a connect this button started.
    property bool wasBusy: false
    Connections {
        target: homePage
        function onChanged() {
            const busy = homePage.connectBusy
            if (head.wasBusy && !busy) {
                if (homePage.status === "connected") head.connectSucceeded()
                head.settled()
            }
            head.wasBusy = busy
        }
    }
}
