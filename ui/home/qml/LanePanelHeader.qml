import QtQuick
import "../kit"
import ".."

// The header of a lane panel: 40 free above, then a row 20 in from the sides with the back
// arrow (24 × 24) and the lane's title (white, 16, bold, at most two lines with an ellipsis),
// then 20 free; the close control (a 36 button with a 24 icon, unless left out) ends the row. A tap on the row
// takes the keyboard focus away (from the search field, say) and closes the panel, as the close
// control does. Vertical drags on the header move the home's sheet.
Item {
    id: head
    objectName: "laneHeader"
    property string title: ""
    property bool showCloseButton: true
    signal closeRequested()
    signal dragStarted()
    signal dragUpdated(real dy)
    signal dragEnded(real velocity)
    implicitHeight: 40 + row.height + 20
    DragArea {
        anchors.fill: parent
        onDragStarted: head.dragStarted()
        onDragUpdated: function(dy) { head.dragUpdated(dy) }
        onDragEnded: function(v) { head.dragEnded(v) }
    }
    Item {
        id: row
        objectName: "laneHeaderRow"
        x: 20; y: 40
        width: parent.width - 40
        height: Math.max(36, titleText.implicitHeight)
        MouseArea {
            objectName: "laneHeaderBack"
            anchors { left: parent.left; top: parent.top; bottom: parent.bottom; right: close.visible ? close.left : parent.right }
            onClicked: { head.forceActiveFocus(); head.closeRequested() }
        }
        Image {
            id: back
            anchors { left: parent.left; verticalCenter: parent.verticalCenter }
            width: 24; height: 24
            source: "qrc:/assets/images/home/back.png"
            sourceSize: Qt.size(72, 72)
            fillMode: Image.PreserveAspectFit
        }
        PlainText {
            id: titleText
            objectName: "laneHeaderTitle"
            anchors { left: back.right; leftMargin: 8; right: close.visible ? close.left : parent.right; rightMargin: close.visible ? 8 : 0; verticalCenter: parent.verticalCenter }
            text: head.title
            color: "white"
            font.pixelSize: 16; font.weight: Font.Bold
            wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight
        }
        Rectangle {
            id: close
            objectName: "laneClose"
            visible: head.showCloseButton
            anchors { right: parent.right; verticalCenter: parent.verticalCenter }
            width: 36; height: 36; radius: 18
            color: Qt.rgba(1, 1, 1, 0.08)
            Accessible.role: Accessible.Button
            Accessible.name: shell.revision < 0 ? "" : shell.tr("close")
            Item {
                anchors.centerIn: parent
                width: 24; height: 24
                Rectangle { anchors.centerIn: parent; width: 16; height: 2; radius: 1; color: "white"; rotation: 45 }
                Rectangle { anchors.centerIn: parent; width: 16; height: 2; radius: 1; color: "white"; rotation: -45 }
            }
            MouseArea { anchors.fill: parent; onClicked: { head.forceActiveFocus(); head.closeRequested() } }
        }
    }
}
