import QtQuick
import QtQuick.Window
import Tavo.Kit 1.0

// The settings tab of the tabbed frame: the settings list (account card and settings entries)
// on the desktop and the phone; a mobile window in landscape tablet or split layout shows the
// list beside the chosen entry's page. The TV keeps the settings page.
Loader {
    id: tab
    readonly property string pageName: "SettingsTabPage"
    readonly property string appLayout: Kit.appLayout(shell.layout, Window.window ? Window.window.width : width,
                                                      Window.window ? Window.window.height : height)
    readonly property bool split: shell.layout === "mobile" && (appLayout === "tabletLandscape" || appLayout === "splitLandscape")
    source: shell.layout === "tv" ? "SettingPage.qml" : split ? "SettingsSplitView.qml" : "../account/DesktopSettingsPanel.qml"
    onLoaded: {
        if (item.hasOwnProperty("tab")) item.tab = true
        if (item.hasOwnProperty("appLayout")) item.appLayout = Qt.binding(function() { return tab.appLayout })
    }
}
