import QtQuick
import QtQuick.Controls
import "../kit"
import ".."
import "../home"

// The sheet of one application of My apps (a bottom sheet on the phone, a dialog on wide
// desktop windows): automatic, direct or a location as its route, then removal. The location
// row opens the application's locations over it; a pick there closes both. Removing asks
// first; a removal that took closes the sheet.
Item {
    id: root
    function openFor(name) {
        appSheet.opened(name)
        sheet.show()
    }

    // For the tests: whether the sheet is open.
    PlainText { objectName: "appSheetState"; text: appSheet.shown ? "open" : "closed"; opacity: 0; width: 1; height: 1 }

    AdaptiveSheet {
        id: sheet
        objectName: "appSheet"
        desktopSidebarHidden: shell.sidebarHidden
        onClosedWith: function(value) { appSheet.closed() }
        content: Component {
            AppRoutesSheet {
                objectName: "appRoutes"
                appName: appSheet.app
                choice: appSheet.choice
                autoLocation: appSheet.autoLocation
                regionName: appSheet.regionName
                directAllowed: appSheet.directAllowed
                international: appSheet.international
                markColour: appSheet.connected ? Theme.accent : "white"
                onAutoChosen: regionSelector.selectAppRoute(appSheet.app, "intelligent")
                onDirectChosen: regionSelector.selectAppRoute(appSheet.app, "direct")
                onChooseRegion: locations.showFor(appSheet.app)
                onFeedback: appSheet.askFeedback()
                onRemove: appSheet.askRemove(false)
                onRemoveAndBlock: appSheet.askRemove(true)
                onCloseRequested: sheet.closeWith(undefined)
            }
        }
    }

    // The application's routes sheet over it.
    AppRoutesPicker { id: locations }
    Connections {
        target: appRouteSelector
        function onPicked() {
            if (!locations.visible) return
            locations.closeWith(undefined)
            sheet.closeWith(undefined)
        }
    }
    // A list that leaves for another page ("/login") closes both sheets.
    Connections {
        target: shell
        function onLocationChanged() {
            if (locations.visible) locations.closeWith(undefined)
        }
    }

    // What goes wrong with the application: three kinds, or cancel.
    AdaptiveSheet {
        id: feedbackKinds
        objectName: "appFeedbackSheet"
        desktopSidebarHidden: shell.sidebarHidden
        onClosedWith: function(value) { if (value !== undefined) appSheet.feedbackKindChosen(value) }
        content: Component {
            Column {
                property var adaptiveScope: null
                width: parent ? parent.width : 360
                SheetHeader {
                    title: shell.tr("home_app_feedback")
                    inDialog: adaptiveScope !== null && adaptiveScope !== undefined && adaptiveScope.inDialog === true
                    onCloseRequested: feedbackKinds.closeWith(undefined)
                }
                Column {
                    width: parent.width - 32
                    x: 16
                    spacing: 16
                    bottomPadding: 16
                    PlainText {
                        objectName: "appFeedbackFor"
                        width: parent.width
                        text: shell.tr("home_app_feedback_for", { app: appSheet.app })
                        color: Theme.secondaryText
                    }
                    GroupedSection {
                        width: parent.width
                        Repeater {
                            model: [
                                { kind: "speed", key: "home_app_feedback_speed", icon: "\u23F2" },
                                { kind: "support", key: "home_app_feedback_support", icon: "\u25CE" },
                                { kind: "access", key: "home_app_feedback_access", icon: "\u24D8" }
                            ]
                            ListRow {
                                objectName: "appFeedback_" + modelData.kind
                                title: shell.tr(modelData.key)
                                leading: Component { IconTile { icon: modelData.icon; tone: "neutral" } }
                                trailing: "chevron"
                                onTapped: feedbackKinds.closeWith(modelData.kind)
                            }
                        }
                    }
                    Rectangle {
                        width: parent.width
                        height: 50
                        radius: 25
                        color: Qt.rgba(1, 1, 1, 0.1)
                        PlainText { anchors.centerIn: parent; text: shell.tr("cancel"); font.pixelSize: 16; font.weight: Font.DemiBold }
                        MouseArea { objectName: "appFeedbackCancel"; anchors.fill: parent; onClicked: feedbackKinds.closeWith(undefined) }
                    }
                }
            }
        }
    }
    Connections {
        target: appSheet
        function onCloseRequested() { sheet.closeWith(undefined) }
        function onFeedbackKindRequested() { feedbackKinds.show() }
    }
}
