import QtQuick
import Tavo.Kit 1.0

// The app-wide toast: one at a time (a new one replaces the shown one), shown for the given
// seconds or 3, 5, 7 or 7 by kind (success, info, warning, error), centred in the area
// beside the desktop sidebar.
Rectangle {
    id: box
    property alias text: label.text
    property string kind: "info"
    readonly property real leftInset: parent ? Kit.toastLeftInset(shell.layout, shell.location, parent.width, shell.sidebarHidden) : 0
    visible: false
    radius: 8
    color: kind === "error" ? "#FFB3261E" : kind === "warning" ? "#FF9A6700" : kind === "success" ? "#FF11795A" : "#E0303650"
    width: Math.min(label.implicitWidth + 32, (parent ? parent.width - leftInset : 400) - 32)
    height: label.implicitHeight + 16
    x: leftInset + ((parent ? parent.width : 0) - leftInset - width) / 2
    anchors.bottom: parent.bottom
    anchors.bottomMargin: 40
    function show(t, k, seconds) {
        label.text = t
        kind = k ? k : "info"
        timer.interval = Kit.toastSeconds(kind, seconds ? seconds : 0) * 1000
        visible = true
        timer.restart()
    }
    PlainText {
        id: label
        objectName: "toastText"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, box.width - 32)
        horizontalAlignment: Text.AlignHCenter
    }
    Timer { id: timer; objectName: "toastTimer"; interval: 5000; onTriggered: box.visible = false }
}
