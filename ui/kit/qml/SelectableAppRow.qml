import QtQuick
import ".."

// A row of the batch selection: a round check box and the application's icon, its name and
// location; a tap toggles it.
ListRow {
    id: row
    property string name: ""
    property string iconUrl: ""
    property string locationLabel: ""
    property bool selected: false
    signal toggle()
    title: name
    subtitle: locationLabel !== "" ? locationLabel : shell.tr("home_app_location_unassigned")
    leadingWidth: 84
    leading: Component {
        Row {
            spacing: 12
            Rectangle {
                objectName: "selectBox"
                width: 24; height: 24; radius: 12
                anchors.verticalCenter: parent.verticalCenter
                color: row.selected ? Theme.accent : "transparent"
                border.width: row.selected ? 0 : 1.5
                border.color: Theme.tertiaryText
                PlainText { anchors.centerIn: parent; visible: row.selected; text: "\u2713"; color: "black"; font.pixelSize: 16; font.bold: true }
            }
            AppIconTile { source: row.iconUrl; name: row.name; anchors.verticalCenter: parent.verticalCenter }
        }
    }
    Accessible.checkable: true
    Accessible.checked: selected
    onTapped: toggle()
}
