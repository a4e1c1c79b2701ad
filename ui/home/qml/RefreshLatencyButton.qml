import QtQuick
import ".."

// The row that measures a region's nodes again: a speedometer and "home_region_refresh_latency"
// in green, or a spinner and the text dimmed while a measurement runs (the row then takes no
// taps). At least 52 high, the content centred.
Item {
    id: root
    property bool busy: false
    signal refresh()
    implicitHeight: 52
    Accessible.role: Accessible.Button
    Accessible.name: label.text
    Accessible.onPressAction: if (!root.busy) root.refresh()
    Row {
        anchors.centerIn: parent
        spacing: 8
        Item {
            width: 20; height: 20
            anchors.verticalCenter: parent.verticalCenter
            // The spinner: a ring of radius 9 with a turning dot.
            Rectangle {
                objectName: "refreshLatencySpinner"
                visible: root.busy
                anchors.centerIn: parent
                width: 18; height: 18; radius: 9
                color: "transparent"
                border.width: 2; border.color: Theme.secondaryText
                Rectangle { width: 6; height: 6; radius: 3; color: Theme.accent; x: 6; y: -2 }
                RotationAnimator on rotation { from: 0; to: 360; duration: 900; loops: Animation.Infinite; running: parent.visible }
            }
            // The speedometer: a dial open at the bottom with its needle.
            Canvas {
                objectName: "refreshLatencyIcon"
                visible: !root.busy
                anchors.fill: parent
                onPaint: {
                    const g = getContext("2d")
                    g.reset()
                    g.strokeStyle = Qt.rgba(0.086, 0.741, 0.549, 1)
                    g.lineWidth = 2
                    g.lineCap = "round"
                    g.beginPath()
                    g.arc(10, 11, 8, 0.75 * Math.PI, 2.25 * Math.PI)
                    g.stroke()
                    g.beginPath()
                    g.moveTo(10, 11)
                    g.lineTo(14, 6)
                    g.stroke()
                }
            }
        }
        PlainText {
            id: label
            objectName: root.objectName + "Label"
            anchors.verticalCenter: parent.verticalCenter
            text: shell.revision < 0 ? "" : shell.tr("home_region_refresh_latency")
            color: root.busy ? Theme.tertiaryText : Qt.rgba(0.086, 0.741, 0.549, 1)
            font.pixelSize: 17
            font.letterSpacing: -0.43
            wrapMode: Text.NoWrap
        }
    }
    MouseArea { anchors.fill: parent; enabled: !root.busy; onClicked: root.refresh() }
}
