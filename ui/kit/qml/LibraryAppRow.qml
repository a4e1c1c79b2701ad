import QtQuick
import ".."

// One catalogue application in the library: added, blocked or addable; a ring while it is
// being added. The row itself acts only for an added application.
ListRow {
    id: row
    property string name: ""
    property string iconUrl: ""
    property bool added: false
    property bool blocked: false
    property string locationLabel: ""
    property bool adding: false
    signal addOrOpen()

    title: name
    leadingWidth: 60
    leading: Component { AppIconTile { source: row.iconUrl; name: row.name } }
    subtitle: added ? shell.tr("app_library_added") : blocked ? shell.tr("app_library_in_blacklist") : ""
    value: !adding && added ? (locationLabel !== "" ? locationLabel : shell.tr("home_app_location_unassigned")) : ""
    valueLines: 1
    trailing: adding ? "custom" : added ? "chevron" : "pill"
    accessory: Component {
        ProgressRing {
            objectName: "libraryAdding"
            width: 18; height: 18
            progress: 0.25
            Accessible.name: shell.tr("app_library_adding")
        }
    }
    pillLabel: shell.tr("app_library_add")
    pillName: "libraryAdd_" + name
    pillIcon: "+"
    tappable: added && !adding
    Accessible.name: added ? shell.tr("app_library_location_for", { app: name }) : shell.tr("app_library_add_for", { app: name })
    onTapped: addOrOpen()
    onTrailingPressed: addOrOpen()
}
