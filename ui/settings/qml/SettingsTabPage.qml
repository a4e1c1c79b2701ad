import QtQuick

// The settings tab of the tabbed frame: the settings page without its back control.
SettingPage {
    pageName: "SettingsTabPage"
    tab: true
}
