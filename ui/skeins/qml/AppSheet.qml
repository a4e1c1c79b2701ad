import QtQuick
import QtQuick.Controls
import "../kit"
import ".."

// The sheet of one application of My apps (a bottom sheet on the phone, a dialog on wide
// desktop windows): automatic, direct or a location as its route, then removal. The location
// row opens the application's locations over it; a pick there closes both. Removing asks
// first; a removal that took closes the sheet.
Item {
    id: root
    function laneRows(app) { return regionSelector.appLaneRows(app) }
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
                onChooseRegion: locations.show()
                onFeedback: appSheet.askFeedback()
                onRemove: appSheet.askRemove(false)
                onRemoveAndBlock: appSheet.askRemove(true)
                onCloseRequested: sheet.closeWith(undefined)
            }
        }
    }

    // The application's locations: a pick that took closes this list and the sheet.
    AdaptiveSheet {
        id: locations
        objectName: "appLocations"
        desktopSidebarHidden: shell.sidebarHidden
        content: Component {
            Column {
                property var adaptiveScope: null
                width: parent ? parent.width : 360
                SheetHeader {
                    title: shell.tr("home_app_routes_title", { app: appSheet.app })
                    inDialog: adaptiveScope !== null && adaptiveScope !== undefined && adaptiveScope.inDialog === true
                    onCloseRequested: locations.closeWith(undefined)
                }
                Column {
                    width: parent.width - 32
                    x: 16
                    bottomPadding: 16
                    SectionCaption { width: parent.width; text: shell.tr("home_app_location") }
                    GroupedSection {
                        width: parent.width
                        // The automatic row (with the automatic node's name while the
                        // application is routed automatically), the direct row when allowed,
                        // then the application's regions.
                        Repeater {
                            // Read again whenever the application's route or the connection changes.
                            model: locations.visible ? root.laneRows(appSheet.app, appSheet.choice, appSheet.autoLocation, appSheet.connected) : []
                            ListRow {
                                objectName: "appLocation_" + modelData.code
                                title: modelData.title
                                titleRest: modelData.rest
                                subtitle: modelData.kind === "auto" ? shell.tr("home_region_fastest_hint")
                                          : modelData.kind === "direct" ? shell.tr("direct_description") : ""
                                leading: modelData.kind === "region" ? flagLeading : modeLeading
                                checkColor: appSheet.connected ? Theme.accent : "white"
                                checked: modelData.selected
                                reserveCheckSpace: true
                                onTapped: regionSelector.selectAppRoute(appSheet.app, modelData.code)
                                property Component flagLeading: Component { CountryFlag { width: 28; height: 20; code: modelData.code } }
                                property Component modeLeading: Component {
                                    IconTile { icon: modelData.kind === "auto" ? "\u26A1" : "\u2192"; tone: "neutral" }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    Connections {
        target: regionSelector
        function onAppRouteSelected(app, took) {
            if (!took || !locations.visible || app !== appSheet.app) return
            locations.closeWith(undefined)
            sheet.closeWith(undefined)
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
    ConfirmDialog {
        id: feedbackConfirm
        property string kind: ""
        onAnswered: function(ok) { if (ok) appSheet.sendFeedback(feedbackConfirm.kind) }
    }

    ConfirmDialog {
        id: confirm
        property bool block: false
        destructive: true
        onAnswered: function(ok) { if (ok) appSheet.confirmRemove(confirm.block) }
    }
    Connections {
        target: appSheet
        function onConfirmRequested(block, title, message, confirmLabel) {
            confirm.block = block
            confirm.title = title
            confirm.message = message
            confirm.confirmLabel = confirmLabel
            confirm.ask()
        }
        function onCloseRequested() { sheet.closeWith(undefined) }
        function onFeedbackKindRequested() { feedbackKinds.show() }
        function onFeedbackConfirmRequested(kind, title, message, confirmLabel) {
            feedbackConfirm.kind = kind
            feedbackConfirm.title = title
            feedbackConfirm.message = message
            feedbackConfirm.confirmLabel = confirmLabel
            feedbackConfirm.ask()
        }
    }
}
