import QtQuick
import ".."

// The routes of one application: automatic, direct (when allowed) or a chosen region, then
// feedback, then removal. A sheet shows what it is given and signals each tap.
Column {
    id: root
    property var adaptiveScope: null
    readonly property bool inDialog: adaptiveScope !== null && adaptiveScope !== undefined && adaptiveScope.inDialog === true
    property string appName: ""
    property string choice: "auto"          // "auto", "direct" or "region"
    property string autoLocation: ""
    property string regionName: ""
    property bool directAllowed: true
    property bool international: false
    property bool autoEmphasised: true
    property color markColour: "white"     // green while connected
    signal autoChosen()
    signal directChosen()
    signal chooseRegion()
    signal feedback()
    signal remove()
    signal removeAndBlock()
    signal closeRequested()

    width: parent ? parent.width : 400
    spacing: 0

    SheetHeader {
        objectName: "routesHeader"
        title: shell.tr("home_app_routes_title", { app: root.appName })
        inDialog: root.inDialog
        onCloseRequested: root.closeRequested()
    }
    Column {
        width: parent.width - 32
        x: 16
        spacing: 0
        SectionCaption { width: parent.width; text: shell.tr("home_app_location") }
        GroupedSection {
            width: parent.width
            ListRow {
                objectName: "routeAuto"
                title: shell.tr("auto")
                titleColour: root.autoEmphasised ? "white" : Qt.rgba(0.922, 0.922, 0.961, 0.3)
                subtitle: root.autoLocation !== "" ? shell.tr("home_app_route_current", { location: root.autoLocation }) : ""
                leading: Component { IconTile { icon: "\u26A1"; tone: "green" } }
                checkColor: root.markColour
                checked: root.choice === "auto"
                reserveCheckSpace: true
                onTapped: root.autoChosen()
            }
            ListRow {
                objectName: "routeDirect"
                visible: root.directAllowed
                height: visible ? implicitHeight : 0
                title: shell.tr("direct")
                subtitle: root.international ? shell.tr("home_app_route_direct_hint_international")
                                             : shell.tr("home_app_route_direct_hint")
                leading: Component { IconTile { icon: "\u21C4"; tone: "neutral" } }
                checkColor: root.markColour
                checked: root.choice === "direct"
                reserveCheckSpace: true
                onTapped: root.directChosen()
            }
            ListRow {
                objectName: "routeRegion"
                title: shell.tr("home_app_accelerate_location")
                value: root.regionName !== "" ? root.regionName : shell.tr("home_app_route_choose")
                valueLines: 1
                leading: Component { IconTile { icon: "\u2295"; tone: "neutral" } }
                trailing: "chevron"
                checkColor: root.markColour
                checked: root.choice === "region"
                reserveCheckSpace: true
                onTapped: root.chooseRegion()
            }
        }
        Item { width: 1; height: 22 }
        GroupedSection {
            width: parent.width
            ListRow {
                objectName: "routeFeedback"
                title: shell.tr("home_app_feedback")
                subtitle: shell.tr("home_app_feedback_hint_location")
                leading: Component { IconTile { icon: "\u2709"; tone: "neutral" } }
                trailing: "chevron"
                onTapped: root.feedback()
            }
        }
        Item { width: 1; height: 22 }
        GroupedSection {
            width: parent.width
            footer: shell.tr("home_app_route_footer")
            ListRow {
                objectName: "routeRemove"
                title: shell.tr("home_app_remove_from_mine")
                leading: Component { IconTile { icon: "\u2296"; tone: "red" } }
                destructive: true
                onTapped: root.remove()
            }
            ListRow {
                objectName: "routeRemoveBlock"
                title: shell.tr("home_app_remove_and_block")
                leading: Component { IconTile { icon: "\u29B8"; tone: "red" } }
                destructive: true
                onTapped: root.removeAndBlock()
            }
        }
        Item { width: 1; height: 16 }
    }
}
