import QtQuick

// The scope the home frame puts around the home page on the desktop device family; pages find
// it with ShellScopes.findDesktopShellScope. The connect button shows its shortcut's key cap
// only inside it. macKeySymbols (the command key's symbols) stays off on Linux, whose key cap
// reads "Ctrl+↵".
Item {
    readonly property bool desktopShellScope: true
    property bool active: false
    property bool macKeySymbols: false
    readonly property bool checked: active
}
