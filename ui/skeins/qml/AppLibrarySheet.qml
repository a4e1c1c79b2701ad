import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Tavo.Kit 1.0
import "../kit"
import ".."

// The application library: title, search field, category tabs, the discovery card, the
// catalogue's state, the sections of rows and the request link. The rows come from the
// "appLibrary" object; a row's button adds its application.
Item {
    id: page
    objectName: "appLibraryPage"
    property var adaptiveScope: null
    signal closeRequested()
    readonly property bool inDialog: adaptiveScope !== null && adaptiveScope.inDialog
    implicitHeight: inDialog ? adaptiveScope.maxContentHeight : Window.height * 0.94
    Connections {
        target: appLibrary
        function onCloseRequested() { page.closeRequested() }
    }

    Column {
        id: head
        width: parent.width
        spacing: 8
        SheetHeader {
            title: shell.revision < 0 ? "" : shell.tr("app_library_title")
            inDialog: page.inDialog
            onCloseRequested: page.closeRequested()
        }
        AppSearchField {
            id: search
            inputName: "librarySearchInput"
            x: 16
            width: parent.width - 32
            hint: shell.tr("app_library_search")
            text: appLibrary.query
            onEdited: function(t) { appLibrary.query = t }
            Keys.onEscapePressed: { search.inputItem.focus = false; appLibrary.query = "" }
        }
        // The category tabs, with a query none: the kit's pill strip, centring the current tab.
        PillTabStrip {
            objectName: "libraryTabs"
            visible: appLibrary.showTabs
            width: parent.width
            height: visible ? implicitHeight : 0
            labels: appLibrary.categoryLabels
            currentIndex: appLibrary.category
            tabNamePrefix: "libraryTab_"
            onTabRequested: function(index) { appLibrary.category = index }
        }
    }

    ListView {
        id: list
        objectName: "libraryList"
        anchors { top: head.bottom; left: parent.left; right: parent.right; bottom: parent.bottom; topMargin: 8 }
        clip: true
        model: appLibrary
        boundsBehavior: Flickable.StopAtBounds
        onMovementStarted: search.focus = false
        header: Column {
            width: list.width
            spacing: 8
            GroupedSection {
                objectName: "discoveryCard"
                visible: appLibrary.showDiscovery
                x: 16
                width: parent.width - 32
                DiscoverySwitchRow {
                    objectName: "discoverySwitch"
                    on: appLibrary.discovery
                    appsAvailable: appLibrary.appsAvailable
                    saving: appLibrary.discoveryBusy
                    onChanged: function(v) { appLibrary.setDiscovery(v) }
                }
            }
            ProgressRing {
                objectName: "libraryLoading"
                visible: appLibrary.status === "idle" || appLibrary.status === "loading"
                anchors.horizontalCenter: parent.horizontalCenter
                width: 18; height: visible ? 18 : 0
                progress: 0.25
            }
            Column {
                visible: appLibrary.status === "failed"
                width: parent.width
                spacing: 8
                PlainText {
                    objectName: "libraryLoadFailed"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.secondaryText
                    text: shell.tr("app_library_load_failed")
                }
                PillAction {
                    objectName: "libraryRetry"
                    anchors.horizontalCenter: parent.horizontalCenter
                    label: shell.tr("retry")
                    onTapped: appLibrary.retry()
                }
            }
            Column {
                visible: appLibrary.empty
                width: parent.width
                spacing: 8
                PlainText { anchors.horizontalCenter: parent.horizontalCenter; text: "\u2315"; font.pixelSize: 28; color: Theme.secondaryText }
                PlainText {
                    objectName: "libraryEmpty"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    color: Theme.secondaryText
                    text: shell.tr("home_app_filter_empty")
                }
                PillAction {
                    objectName: "libraryClearFilters"
                    visible: appLibrary.emptyAction !== ""
                    anchors.horizontalCenter: parent.horizontalCenter
                    label: appLibrary.emptyAction !== "" ? shell.tr(appLibrary.emptyAction) : ""
                    onTapped: appLibrary.clearFilters()
                }
            }
        }
        delegate: Item {
            width: list.width
            height: kind === "header" ? 36 : row.height + (spaced ? 22 : 0)
            SectionCaption {
                visible: kind === "header"
                objectName: kind === "header" ? "librarySection_" + title : ""
                text: kind === "header" ? title : ""
                anchors.bottom: parent.bottom
                width: parent.width - 32
                x: 16
            }
            Rectangle {
                // What the row says of its application: added, being added, blocked or addable.
                objectName: kind === "app" ? "libraryRow_" + model.name : ""
                property string text: model.adding ? shell.tr("app_library_adding") : model.added ? shell.tr("app_library_added")
                                      : model.blocked ? shell.tr("app_library_in_blacklist") : shell.tr("app_library_add")
                visible: kind === "app"
                x: 16
                y: spaced ? 22 : 0
                width: parent.width - 32
                height: row.height
                color: Theme.groupSurface
                LibraryAppRow {
                    id: row
                    visible: kind === "app"
                    width: parent.width
                    name: model.name
                    iconUrl: model.iconUrl
                    added: model.added
                    blocked: model.blocked
                    locationLabel: model.routeLabel
                    adding: model.adding
                    onAddOrOpen: appLibrary.activate(model.name)
                }
            }
        }
        footer: Item {
            width: list.width
            height: 56
            PlainText {
                objectName: "libraryRequest"
                anchors.centerIn: parent
                color: Theme.secondaryText
                font.pixelSize: 13
                text: shell.tr("app_library_request")
                MouseArea {
                    anchors.fill: parent
                    onClicked: { appRequest.open(appLibrary.query); requestSheet.show() }
                }
            }
        }
    }

    // The request page over the library: an existing application it closes with is searched.
    AdaptiveSheet {
        id: requestSheet
        objectName: "requestSheet"
        desktopSidebarHidden: shell.sidebarHidden
        closePolicy: appRequest.submitting ? Popup.NoAutoClose : (Popup.CloseOnEscape | Popup.CloseOnPressOutside)
        onClosedWith: function(value) { appRequest.dismiss() }
        content: Component {
            AppRequestSheet { onCloseRequested: requestSheet.closeWith(undefined) }
        }
    }
    Connections {
        target: appRequest
        function onClosed(name) {
            requestSheet.closeWith(undefined)
            if (name !== "") appLibrary.query = name
        }
    }
}
