import QtQuick
import ".."

// A business endpoint of the debug tools: its kind ("NO_DNS", "VLESS" or "HTTPS") as the
// title, its description (domain with address and port, or the base URL) below, a leading
// selection mark, a clear background and no width limit.
SettingsTile {
    property string kind: ""
    property string description: ""
    property bool current: false
    title: kind
    subtitle: description
    accessory: "selection"
    accessoryOn: current
    background: "transparent"
    maxWidth: 100000
}
