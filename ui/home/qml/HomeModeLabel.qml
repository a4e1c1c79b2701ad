import QtQuick
import ".."

// The mode label: a glass pill 40 high in a 44-high slot naming the current mode in a short
// word beside its icon (the shield for the safe mode, the bolt for the fast mode). When it is
// expandable a chevron follows and a tap anywhere on the pill asks for the mode menu, anchored
// to the label; otherwise it does not react.
Item {
    id: label
    objectName: "modeLabel"
    // "global" shows as the safe mode, anything else ("advance", none) as the fast mode.
    property string mode: homePage.modeName
    readonly property bool safe: mode === "global"
    property bool expandable: false
    signal menuRequested(Item anchor)
    readonly property string text: shortName.text
    implicitWidth: pill.width
    implicitHeight: 44
    width: implicitWidth
    height: 44

    Rectangle {
        id: pill
        objectName: "modeButton"
        anchors.verticalCenter: parent.verticalCenter
        height: 40
        width: row.implicitWidth + 32
        radius: 20
        // Glass: a dark fill at 72 % over what lies behind, a hairline light border.
        color: Qt.rgba(0.11, 0.11, 0.118, 0.72)
        border.width: 0.5
        border.color: Qt.rgba(1, 1, 1, 0.18)
        Accessible.role: label.expandable ? Accessible.Button : Accessible.StaticText
        Accessible.name: shortName.text
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 6
            Canvas {
                id: icon
                objectName: label.safe ? "modeLabelShield" : "modeLabelBolt"
                width: 18; height: 18
                anchors.verticalCenter: parent.verticalCenter
                property bool safe: label.safe
                onSafeChanged: requestPaint()
                onPaint: {
                    const c = getContext("2d")
                    c.reset()
                    c.fillStyle = "white"
                    c.beginPath()
                    if (safe) {
                        // A shield: flat top corners, sides curving down to a point.
                        c.moveTo(9, 1.5); c.lineTo(15.5, 4); c.lineTo(15.5, 8.5)
                        c.bezierCurveTo(15.5, 12.5, 12.8, 15.2, 9, 16.8)
                        c.bezierCurveTo(5.2, 15.2, 2.5, 12.5, 2.5, 8.5)
                        c.lineTo(2.5, 4)
                    } else {
                        // A bolt.
                        c.moveTo(10.5, 1); c.lineTo(3.5, 10.2); c.lineTo(8.3, 10.2)
                        c.lineTo(7.5, 17); c.lineTo(14.5, 7.8); c.lineTo(9.7, 7.8)
                    }
                    c.closePath()
                    c.fill()
                }
            }
            PlainText {
                id: shortName
                objectName: "modeButtonText"
                anchors.verticalCenter: parent.verticalCenter
                text: shell.revision < 0 ? "" : shell.tr(label.safe ? "home_safe_short" : "home_fast_short")
                color: "white"
                font.pixelSize: 16; font.weight: Font.DemiBold
                wrapMode: Text.NoWrap; elide: Text.ElideRight; maximumLineCount: 1
            }
            PlainText {
                objectName: "modeLabelChevron"
                visible: label.expandable
                anchors.verticalCenter: parent.verticalCenter
                text: "\u25BE"
                color: Theme.secondaryText
                font.pixelSize: 13
            }
        }
        MouseArea {
            anchors.fill: parent
            enabled: label.expandable
            cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: label.menuRequested(label)
        }
    }
}
