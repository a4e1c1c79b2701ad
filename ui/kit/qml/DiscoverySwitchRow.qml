import QtQuick
import ".."

// The application-discovery switch: disabled while saving or when the routing feature "apps"
// is off.
ListRow {
    id: row
    property bool on: false
    property bool appsAvailable: true
    property bool saving: false
    signal changed(bool value)
    title: shell.tr("app_discovery_title")
    subtitle: saving ? shell.tr("app_discovery_saving")
            : !appsAvailable ? shell.tr("app_discovery_apps_disabled") : shell.tr("app_discovery_connected_hint")
    leading: Component { IconTile { icon: "\u2637"; tone: "neutral" } }
    trailing: "switch"
    switchOn: on
    tappable: false
    switchEnabled: !saving && appsAvailable
    onSwitchToggled: function(v) { row.changed(v) }
}
