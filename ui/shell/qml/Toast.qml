import QtQuick
import Tavo.Kit 1.0
import QtQuick.Window
import "kit"

// The app-wide toast: one notice card at a time (a new toast replaces the shown one) at the
// top centre of the area beside the desktop sidebar, shown for the given seconds or 3, 5, 7
// or 7 by kind (success, info, warning, error). It stands below the shown page's header, so
// that it never covers the page's title: a header marks itself with pageHeading (the kit's
// page header does).
Item {
    id: host
    anchors.fill: parent
    readonly property real leftInset: Kit.toastLeftInset(shell.layout, shell.location, width, shell.sidebarHidden)
    property var current: ({ text: "", kind: "info", seconds: 5 })
    function show(t, k, seconds) {
        const kind = ["success", "info", "warning", "error"].indexOf(k) >= 0 ? k : "info"
        current = { text: t, kind: kind, seconds: Kit.toastSeconds(kind, seconds ? seconds : 0) }
        headingBottom = shownHeadingBottom()
        loader.active = false
        loader.active = true
    }
    // The lowest edge of a shown page heading in the window's upper third (0 without one).
    property real headingBottom: 0
    function shownHeadingBottom() {
        const w = host.Window.window
        if (!w) return 0
        let bottom = 0
        const walk = function(item) {
            if (!item.visible || item.opacity <= 0 || item === host.parent) return
            if (item.pageHeading === true && item.height > 0) {
                const top = item.mapToItem(null, 0, 0).y
                if (top < w.height / 3) bottom = Math.max(bottom, top + item.height)
                return
            }
            const kids = item.children
            for (let i = 0; i < kids.length; ++i) walk(kids[i])
        }
        walk(w.contentItem)
        return bottom
    }
    // A page opened while the toast shows brings its own header.
    Connections {
        target: shell
        function onLocationChanged() { if (loader.active) Qt.callLater(function() { host.headingBottom = host.shownHeadingBottom() }) }
    }
    Loader {
        id: loader
        active: false
        // The inset is the sidebar's side: the right in a right-to-left layout.
        x: (Qt.application.layoutDirection === Qt.RightToLeft ? 0 : host.leftInset)
           + (host.width - host.leftInset - (item ? item.width : 0)) / 2
        y: Math.max(shell.layout === "desktop" ? 50 : shell.layout === "tv" ? 96 : 8, host.headingBottom + 8)
        sourceComponent: NoticeCard {
            objectName: "toastCard"
            width: Math.min(560, host.width - host.leftInset - 40)
            message: host.current.text
            kind: host.current.kind
            duration: host.current.seconds
            onClosed: loader.active = false
        }
    }
}
