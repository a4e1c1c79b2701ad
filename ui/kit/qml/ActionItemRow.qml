import QtQuick
import ".."

// A row of an action sheet: icon tile (red when destructive, dimmed when unavailable), title
// and subtitle, "home_action_unavailable" when not enabled, a chevron only when enabled and
// not destructive.
ListRow {
    id: row
    property string icon: ""
    property bool available: true
    leading: Component { IconTile { icon: row.icon; tone: row.destructive ? "red" : "neutral"; enabledLook: row.available } }
    value: available ? "" : shell.tr("home_action_unavailable")
    valueLines: 1
    trailing: available && !destructive ? "chevron" : ""
}
