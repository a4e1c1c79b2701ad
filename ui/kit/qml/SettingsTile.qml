import QtQuick
import ".."

// The settings tile of the panels: a TV row with an accessory. accessory: "selection" (a
// leading mark, on with accessoryOn), "toggle" (a trailing switch showing accessoryOn),
// "chevron" (with accessoryText before it when given), "text" (a trailing text) or "". At most
// 420 wide unless maxWidth says otherwise.
TvRow {
    id: tile
    property string accessory: ""
    property bool accessoryOn: false
    property string accessoryText: ""
    maxWidth: 420
    trailing: accessory === "selection" ? "radio" : accessory === "toggle" ? "switch"
        : accessory === "chevron" ? "value" : accessory === "text" ? "text" : ""
    selected: accessory === "selection" && accessoryOn
    switchOn: accessory === "toggle" && accessoryOn
    valueText: accessoryText
}
