.pragma library
// The scopes the shell's frames put above their pages, found from any item below them by
// walking up its parents (the nearest one wins).

// The desktop shell scope around the desktop home page, or null outside it.
function findDesktopShellScope(item) {
    for (let p = item; p; p = p.parent)
        if (p.desktopShellScope === true && p.active) return p
    return null
}

// The home tab scope of the tabbed frame: whether the page's tab is on screen and whether the
// frame is compact; {visible: true, compact: false} for a page no tab frame holds.
function readHomeTabScope(item) {
    for (let p = item; p; p = p.parent)
        if (p.homeTabScope === true && p.active) return { visible: p.tabVisible, compact: p.compact }
    return { visible: true, compact: false }
}
