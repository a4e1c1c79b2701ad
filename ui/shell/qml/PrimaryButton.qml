import QtQuick

Rectangle {
    id: button
    property string label: ""
    signal clicked()
    height: 44
    radius: 10
    color: mouse.pressed ? Qt.darker(Theme.primary, 1.2) : Theme.primary
    PlainText { objectName: "buttonLabel"; anchors.centerIn: parent; text: button.label; font.bold: true }
    MouseArea { id: mouse; anchors.fill: parent; onClicked: button.clicked() }
}
