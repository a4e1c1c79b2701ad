import QtQuick

// The home page's back guard, on every layout: a back request leaves the home only while the
// home sheet does not stand raised (the home UI state's panel flag) and the home body has no
// back step of its own (the live-traffic card's edit mode, the TV content's way back to its
// tab). Otherwise the body's own step runs, or else the sheet goes back to its stored extent.
// The guard listens for the back keys itself (Alt+Left or the Back key; Escape while there is
// something to undo); a page that reads its keys itself sets `shortcuts` off and calls back().
Item {
    id: guard
    objectName: "homeBackGuard"
    width: 0; height: 0
    // The home body reports a back step of its own; bodyBack() runs it.
    property bool bodyBackAction: false
    property bool shortcuts: true
    signal bodyBack()
    // The step the last request took ("pop", "body" or "panel"), for the tests.
    property string lastStep: ""
    readonly property bool panelFlag: typeof homeSheet !== "undefined" && homeSheet !== null && homeSheet.panelFlag

    // True when the request was taken on the home (or the route was popped).
    function back() {
        const step = windowControls.homeBack(guard.panelFlag, guard.bodyBackAction)
        guard.lastStep = step
        if (step === "body") { guard.bodyBack(); return true }
        if (step === "panel") { homeSheet.syncExtent(); return true }
        return shell.pop()
    }
    readonly property bool listening: guard.shortcuts && shell.framed && !shell.loadingShown
    Shortcut {
        sequences: [StandardKey.Back]
        enabled: guard.listening
        onActivated: guard.back()
    }
    Shortcut {
        sequence: "Escape"
        enabled: guard.listening && (guard.panelFlag || guard.bodyBackAction)
        onActivated: guard.back()
    }
}
