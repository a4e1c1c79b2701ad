import QtQuick

// The settings tab of the tabbed frame: on the desktop the settings panel (account card and
// settings list, whose first row opens the settings page); elsewhere the settings page without
// its back control.
Loader {
    readonly property string pageName: "SettingsTabPage"
    source: shell.layout === "desktop" ? "../account/DesktopSettingsPanel.qml" : "SettingPage.qml"
    onLoaded: if (item.hasOwnProperty("tab")) item.tab = true
}
