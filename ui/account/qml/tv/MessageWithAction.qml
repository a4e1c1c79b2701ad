import QtQuick
import "../.."
import "../../kit"

// A grey message with one action button below it, centred a little above the middle; the
// button takes the focus when shown.
Item {
    id: root
    property string message: ""
    property string actionLabel: ""
    signal action()
    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        y: (parent.height - height) / 2 - parent.height * 0.1
        width: Math.min(parent.width, 640)
        spacing: 20
        PlainText { objectName: "messageWithActionText"; width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; text: root.message; font.pixelSize: 17; color: Theme.lightGrey }
        TavoButton {
            id: button
            objectName: "messageWithActionButton"
            anchors.horizontalCenter: parent.horizontalCenter
            label: root.actionLabel
            onActivated: root.action()
            Component.onCompleted: forceActiveFocus()
        }
    }
}
