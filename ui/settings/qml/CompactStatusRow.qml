import QtQuick
import "../kit"
import ".."
import "../home"

// The compact status row above the location panel of the landscape home: the route's status
// line (a green dot while connected) taking the free width, 12 of space, and the compact connect
// button, exactly as wide as its label for the current status (plus 16 on each side), widened
// so that the running time "00:00:00" fits while connected. The button is 54 high with the
// counter above its label while connected, 44 otherwise.
Item {
    id: row
    objectName: "compactStatusRow"
    implicitHeight: 20 + 54 + 16
    readonly property bool connected: homePage.status === "connected"
    // The label in the compact text style, and the counter, each measured on one line.
    TextMetrics {
        id: labelMetrics
        font.pixelSize: 15; font.weight: Font.DemiBold; font.letterSpacing: -0.23
        text: shell.revision < 0 ? "" : homePage.connectLabel
    }
    TextMetrics {
        id: counterMetrics
        font.pixelSize: 12; font.weight: Font.Medium
        text: "00:00:00"
    }
    readonly property real buttonWidth: Math.min(inner.width,
        Math.max(Math.ceil(labelMetrics.advanceWidth) + 32,
                 connected ? Math.ceil(counterMetrics.advanceWidth) + 32 : 0))

    Item {
        id: inner
        anchors { fill: parent; leftMargin: 16; rightMargin: 16; topMargin: 20; bottomMargin: 16 }

        Row {
            objectName: "compactStatusSummary"
            anchors { left: parent.left; right: button.left; rightMargin: 12; verticalCenter: parent.verticalCenter }
            spacing: 0
            Item {
                visible: row.connected
                width: 3 + 7 + 8; height: 7
                anchors.verticalCenter: parent.verticalCenter
                Rectangle {
                    objectName: "compactStatusDot"
                    x: 3; width: 7; height: 7; radius: 3.5
                    color: Qt.rgba(0.086, 0.741, 0.549, 1)
                    Rectangle { anchors.centerIn: parent; width: 15; height: 15; radius: 7.5; color: Qt.rgba(0.086, 0.741, 0.549, 0.16); z: -1 }
                }
            }
            PlainText {
                objectName: "compactStatusText"
                width: parent.width - (row.connected ? 18 : 0)
                anchors.verticalCenter: parent.verticalCenter
                text: homePage.routeStatus
                color: Qt.rgba(1, 1, 1, 0.6)
                font.pixelSize: 13; font.weight: Font.Medium
                wrapMode: Text.NoWrap; elide: Text.ElideRight
            }
        }

        Rectangle {
            id: button
            objectName: "compactConnectButton"
            anchors { right: parent.right; verticalCenter: parent.verticalCenter }
            width: row.buttonWidth
            height: row.connected ? 54 : 44
            radius: 12
            property real sweep: 1
            color: homePage.connectPulsing ? Qt.tint(Qt.rgba(0.098, 0.541, 0.424, 1), Qt.rgba(0.086, 0.741, 0.549, sweep))
                                           : homePage.connectBackground
            SequentialAnimation on sweep {
                running: homePage.connectPulsing
                loops: Animation.Infinite
                NumberAnimation { from: 0; to: 1; duration: 800; easing.type: Easing.InOutCubic }
                NumberAnimation { from: 1; to: 0; duration: 800; easing.type: Easing.InOutCubic }
                onRunningChanged: if (!running) button.sweep = 1
            }
            Column {
                anchors.centerIn: parent
                width: parent.width - 32
                ConnectedTimeCounter {
                    objectName: "compactConnectedTime"
                    visible: row.connected
                    width: parent.width
                    color: Theme.accent
                    fontSize: 12
                    fontWeight: Font.Medium
                }
                PlainText {
                    objectName: "compactConnectLabel"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    text: labelMetrics.text
                    color: homePage.connectLabelColor
                    font.pixelSize: 15; font.weight: Font.DemiBold; font.letterSpacing: -0.23
                    wrapMode: Text.NoWrap; elide: Text.ElideRight
                }
            }
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: homePage.pressConnect()
            }
        }
    }
}
