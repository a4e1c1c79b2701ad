import QtQuick
import QtQuick.Controls
import QtQuick.Window
import "../kit"
import ".."

// The my-apps manage menu: batch edit; the discovery switch and the block list; clearing the
// list. Choosing an entry closes the sheet with its value. At most 85 % of the window high.
Item {
    id: root
    objectName: "manageMenu"
    property var adaptiveScope: null
    readonly property bool inDialog: adaptiveScope !== null && adaptiveScope.inDialog
    signal chosen(string value)
    signal closeRequested()
    width: parent ? parent.width : 400
    implicitHeight: Math.min(column.implicitHeight + 24, (Window.height > 0 ? Window.height : 720) * 0.85)

    function group(g) { return appLibrary.manageOptions.filter(function(o) { return o.group === g }) }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 24
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        Column {
            id: column
            width: parent.width
            spacing: 16
            SheetHeader {
                title: shell.revision < 0 ? "" : shell.tr("my_apps_manage")
                inDialog: root.inDialog
                onCloseRequested: root.closeRequested()
            }
            Repeater {
                model: 3
                delegate: GroupedSection {
                    id: section
                    readonly property int g: index
                    x: 16
                    width: column.width - 32
                    DiscoverySwitchRow {
                        objectName: "manageDiscoverySwitch"
                        visible: section.g === 1
                        height: visible ? implicitHeight : 0
                        on: appLibrary.discovery
                        appsAvailable: appLibrary.appsAvailable
                        saving: appLibrary.discoveryBusy
                        onChanged: function(v) { appLibrary.setDiscovery(v) }
                    }
                    Repeater {
                        model: root.group(section.g)
                        delegate: ActionItemRow {
                            objectName: "manageOption_" + modelData.value
                            enabled: modelData.enabled
                            available: modelData.enabled
                            icon: modelData.icon
                            title: modelData.label
                            subtitle: modelData.subtitle
                            destructive: modelData.destructive
                            onTapped: root.chosen(modelData.value)
                        }
                    }
                }
            }
        }
    }
}
