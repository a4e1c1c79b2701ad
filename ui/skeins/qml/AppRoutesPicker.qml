import QtQuick
import QtQuick.Controls
import "../kit"
import ".."
import "../home"

// The application's routes sheet: the region list of its own lane (search, Auto, Direct when
// allowed, its regions with their figures). A pick that took closes it (and its opener); a
// sign-in the list asks for closes it too. As a bottom sheet it opens at 78 % of the height;
// its grab area drags it between 35 % and 78 %, and a release below 55 % or a fast fling
// down closes it.
AdaptiveSheet {
    id: locations
    objectName: "appLocations"
    // The application whose routes are shown.
    property string app: ""
    desktopSidebarHidden: shell.sidebarHidden
    onClosedWith: function(value) { appRouteSelector.app = "" }
    function showFor(name) {
        app = name
        appRouteSelector.app = name
        locations.show()
    }
    content: Component {
        Item {
            id: routes
            objectName: "appRoutesSheet"
            property var adaptiveScope: null
            readonly property bool inDialog: adaptiveScope !== null && adaptiveScope !== undefined && adaptiveScope.inDialog === true
            readonly property real available: Math.max(1, locations.winH - 40)
            property real size: 0.78
            // For the tests: the size as a share of the available height.
            readonly property string text: inDialog ? "dialog" : size.toFixed(2)
            width: parent ? parent.width : 360
            implicitHeight: inDialog ? adaptiveScope.maxContentHeight : available * size
            NumberAnimation {
                id: snapBack
                target: routes; property: "size"; to: 0.78; duration: shell.reduceMotion ? 0 : 220
                easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1]
            }
            SheetHeader {
                id: head
                objectName: "appRoutesHeader"
                width: parent.width
                title: shell.tr("home_app_routes_title", { app: locations.app })
                inDialog: routes.inDialog
                onCloseRequested: locations.closeWith(undefined)
            }
            // The grab area: the title bar (its close button stays tappable).
            MouseArea {
                objectName: "appRoutesGrab"
                anchors { left: parent.left; right: parent.right; top: parent.top; bottom: head.bottom; rightMargin: 56 }
                enabled: !routes.inDialog
                preventStealing: true
                property real lastY: 0
                property real lastT: 0
                property real velocity: 0
                onPressed: function(m) { snapBack.stop(); lastY = mapToItem(null, m.x, m.y).y; lastT = Date.now(); velocity = 0 }
                onPositionChanged: function(m) {
                    const y = mapToItem(null, m.x, m.y).y
                    const now = Date.now()
                    const dy = y - lastY
                    if (now > lastT) velocity = dy * 1000 / (now - lastT)
                    lastY = y; lastT = now
                    routes.size = appSheet.routesDrag(routes.size, dy, routes.available)
                }
                onReleased: {
                    if (appSheet.routesKeeps(routes.size, velocity)) snapBack.restart()
                    else locations.closeWith(undefined)
                }
            }
            RegionSelector {
                anchors { top: head.bottom; left: parent.left; right: parent.right; bottom: parent.bottom }
                selector: appRouteSelector
                rowPrefix: "appRouteRow_"
                titlePrefix: "appRouteTitle_"
                markPrefix: "appRouteMark_"
            }
        }
    }
}
