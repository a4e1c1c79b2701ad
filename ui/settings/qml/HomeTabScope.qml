import QtQuick

// The scope the tabbed frame puts above its tab pages ("/home", "/share", "/settings"): whether
// the tab's page is on screen (its tab is the current one and the window is shown, not
// minimised) and whether the frame is compact (the narrow window with the dock bar). Pages read
// it with ShellScopes.readHomeTabScope.
Item {
    readonly property bool homeTabScope: true
    property bool active: false
    property bool tabVisible: true
    property bool compact: false
    // For the object tree: whether a tab page below sees its tab on screen.
    readonly property bool checked: active && tabVisible
}
