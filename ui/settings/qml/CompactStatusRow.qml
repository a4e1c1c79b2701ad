import QtQuick
import "../kit"
import ".."
import "../home"

// The compact status row above the location panel of the landscape home: the route's status
// line (a green dot while connected) taking the free width, 12 of space, and the home's connect
// button in its compact bar form: as wide as its label for the current status (plus 16 on each
// side), widened so that the running time "00:00:00" fits while connected, 54 high with the
// counter above its label while connected, 44 otherwise.
Item {
    id: row
    objectName: "compactStatusRow"
    implicitHeight: 20 + 54 + 16
    readonly property bool connected: homePage.status === "connected"
    Item {
        id: inner
        anchors { fill: parent; leftMargin: 16; rightMargin: 16; topMargin: 20; bottomMargin: 16 }

        RouteStatusLine {
            objectName: "compactStatusSummary"
            anchors { left: parent.left; right: button.left; rightMargin: 12; verticalCenter: parent.verticalCenter }
            text: homePage.routeStatus
            live: row.connected
        }

        // The home's connect button, compact in the bar.
        ConnectButton {
            id: button
            anchors.verticalCenter: parent.verticalCenter
            collapse: 1
            inBar: true
        }
    }
}
