import QtQuick
import ".."
import "../kit"

// The desktop sign-in card's way one step back: a chevron to the left and its label.
Item {
    id: link
    objectName: "signInBackLink"
    property string label: ""
    signal tapped()
    implicitWidth: row.implicitWidth
    implicitHeight: 32
    width: implicitWidth
    height: implicitHeight
    Row {
        id: row
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6
        PlainText { anchors.verticalCenter: parent.verticalCenter; text: "\u2039"; font.pixelSize: 22; color: area.containsMouse ? "white" : Theme.secondaryText }
        KitText {
            objectName: "signInBackLinkLabel"
            anchors.verticalCenter: parent.verticalCenter
            text: link.label
            font.pixelSize: 14
            color: area.containsMouse ? "white" : Theme.secondaryText
        }
    }
    MouseArea { id: area; anchors.fill: parent; hoverEnabled: true; cursorShape: Qt.PointingHandCursor; onClicked: link.tapped() }
}
