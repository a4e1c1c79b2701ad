import QtQuick
import ".."
import "../kit"
import "../account"
import "../diagnostics"

// The settings screen of a mobile window in landscape tablet or split layout: the settings list
// on the left and, on the right, the page of the chosen entry (the profile, the report page,
// the about page, otherwise the settings page), embedded. Choosing an entry only selects it.
Rectangle {
    id: split
    objectName: "settingsSplitView"
    property string pageName: "SettingsTabPage"
    property string appLayout: "tabletLandscape"
    property string selectedRoute: "/setting"
    color: Theme.pageSurface
    readonly property bool tablet: appLayout === "tabletLandscape"
    // The split layout leaves 8 on each side of the window's centre.
    readonly property real leftWidth: tablet ? 400 : width / 2 - 8
    readonly property real rightX: tablet ? 401 : width / 2 + 8

    DesktopSettingsPanel {
        id: list
        objectName: "settingsSplitList"
        anchors.left: parent.left
        width: split.leftWidth
        height: parent.height
        currentLocation: split.selectedRoute
        navigate: function(route) { split.selectedRoute = route }
    }
    Rectangle {
        objectName: "settingsSplitDivider"
        visible: split.tablet
        anchors.left: parent.left; anchors.leftMargin: split.leftWidth
        width: 1
        height: parent.height
        color: Theme.hairline
    }
    Loader {
        id: detail
        objectName: "settingsSplitDetail"
        anchors.left: parent.left; anchors.leftMargin: split.rightX
        width: split.width - split.rightX
        height: parent.height
        readonly property string route: split.selectedRoute
        source: route === "/profile" ? "../account/ProfilePage.qml"
              : route === "/report" ? "../diagnostics/ReportPage.qml"
              : route === "/about" ? "AboutPage.qml" : "SettingPage.qml"
        onLoaded: {
            if (item.hasOwnProperty("tab")) item.tab = true
            if (item.hasOwnProperty("embedded")) item.embedded = true
        }
    }
}
