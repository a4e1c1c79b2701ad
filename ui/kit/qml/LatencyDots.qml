import QtQuick
import Tavo.Kit 1.0

// Three 6 × 6 dots, 4 apart. status: "loading", "success", "failed", "noPermission" or ""
// for no result; latency in milliseconds, negative when absent.
Row {
    id: root
    property string status: ""
    property real latency: -1
    property real wave: 0
    readonly property var colours: Kit.latencyColours(status, latency, wave)
    // The lit dots once measured (3 below 250 ms, 2 up to 400, 1 above, 0 without a result);
    // "loading" while measuring.
    readonly property int lit: Kit.latencyLit(status, latency)
    readonly property string text: status === "loading" ? "loading" : String(lit)
    spacing: 4

    Repeater {
        model: 3
        Rectangle {
            required property int index
            width: 6; height: 6; radius: 3
            color: root.colours[index]
        }
    }
    NumberAnimation on wave {
        running: root.status === "loading"
        from: 0; to: 1; duration: 900
        loops: Animation.Infinite
    }
}
