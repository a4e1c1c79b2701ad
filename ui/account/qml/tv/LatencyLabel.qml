import QtQuick
import "../.."

// The latency of a speed-test result: a spinner while it runs, "{value} ms" (yellow above
// 400 ms unless focused), the time-out text, or nothing.
Item {
    id: root
    property string status: ""       // "loading", "success", "failed", or "" for no result
    property var latency: undefined  // ms
    property bool focused: false
    readonly property var label: invite.latencyLabel(status, latency === undefined ? null : latency, focused)
    // What it shows, for the headless checks: the figure or the time-out text, "…" while it
    // runs, "" for nothing.
    readonly property string text: label.kind === "text" ? label.text : label.kind === "spinner" ? "\u2026" : ""
    readonly property string colourName: label.kind === "nothing" ? "" : label.colour
    readonly property var colours: ({ dark: "#FF3A3A3C", mid: "#FF8E8E93", yellow: "#FFFFD60A", light: "#FFD1D1D6" })
    implicitWidth: label.kind === "nothing" ? 0 : label.kind === "spinner" ? spinner.width : figure.implicitWidth
    implicitHeight: label.kind === "nothing" ? 0 : Math.max(14, figure.implicitHeight)
    SmallSpinner { id: spinner; visible: root.label.kind === "spinner"; colour: root.colours[root.label.colour] || "white"; anchors.verticalCenter: parent.verticalCenter }
    PlainText {
        id: figure
        objectName: "latencyLabelText"
        visible: root.label.kind === "text"
        text: root.label.text
        font.pixelSize: 13
        font.family: "monospace"
        color: root.colours[root.label.colour] || "white"
        anchors.verticalCenter: parent.verticalCenter
    }
}
