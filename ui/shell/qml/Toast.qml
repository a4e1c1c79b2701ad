import QtQuick
import Tavo.Kit 1.0
import "kit"

// The app-wide toast: one notice card at a time (a new toast replaces the shown one) at the
// top centre of the area beside the desktop sidebar, shown for the given seconds or 3, 5, 7
// or 7 by kind (success, info, warning, error).
Item {
    id: host
    anchors.fill: parent
    readonly property real leftInset: Kit.toastLeftInset(shell.layout, shell.location, width, shell.sidebarHidden)
    property var current: ({ text: "", kind: "info", seconds: 5 })
    function show(t, k, seconds) {
        const kind = ["success", "info", "warning", "error"].indexOf(k) >= 0 ? k : "info"
        current = { text: t, kind: kind, seconds: Kit.toastSeconds(kind, seconds ? seconds : 0) }
        loader.active = false
        loader.active = true
    }
    Loader {
        id: loader
        active: false
        x: host.leftInset + (host.width - host.leftInset - (item ? item.width : 0)) / 2
        y: shell.layout === "desktop" ? 50 : shell.layout === "tv" ? 96 : 8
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
