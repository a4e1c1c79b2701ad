import QtQuick

Rectangle {
    objectName: "desktopSidebar"
    color: Theme.surface
    Column {
        anchors.fill: parent
        anchors.margins: 16
        anchors.topMargin: 48
        spacing: 8
        Repeater {
            model: [["/home", "home"], ["/share", "share"], ["/settings", "settings"]]
            delegate: Rectangle {
                width: parent.width
                height: 40
                radius: 8
                color: shell.location === modelData[0] ? "#33FFFFFF" : "transparent"
                PlainText { anchors.verticalCenter: parent.verticalCenter; x: 12; text: shell.revision >= 0 ? shell.tr(modelData[1]) : "" }
                MouseArea { anchors.fill: parent; onClicked: shell.go(modelData[0]) }
            }
        }
    }
}
