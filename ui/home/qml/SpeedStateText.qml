import QtQuick
import ".."
import "../kit"

// A region's latency figure: nothing (no size) without a result, a small spinner while it is
// measured, the milliseconds (amber above 400) or the timeout text. `kind` is "loading",
// "latency", "timeout" or empty, `text` the figure's text; `key` names the parts.
Item {
    id: root
    property string key
    property string kind
    property string text
    property bool amber: false
    width: Math.max(figure.visible ? figure.implicitWidth : 0, spinner.visible ? 16 : 0)
    height: kind === "" ? 0 : 24
    PlainText {
        id: figure
        objectName: "regionFigure_" + root.key
        visible: root.kind === "latency" || root.kind === "timeout"
        anchors.verticalCenter: parent.verticalCenter
        font.pixelSize: 13
        color: root.kind === "timeout" ? Theme.tertiaryText
             : root.amber ? Qt.rgba(1, 0.8, 0, 1) : Theme.secondaryText
        text: root.text
    }
    Rectangle {
        id: spinner
        objectName: "regionLoading_" + root.key
        visible: root.kind === "loading"
        anchors.centerIn: parent
        width: 16; height: 16; radius: 8
        color: "transparent"
        border.width: 2
        border.color: Theme.tertiaryText
        Rectangle { width: 6; height: 6; radius: 3; color: "white"; x: 5; y: -2 }
        RotationAnimation on rotation { running: spinner.visible; loops: Animation.Infinite; from: 0; to: 360; duration: 900 }
    }
}
