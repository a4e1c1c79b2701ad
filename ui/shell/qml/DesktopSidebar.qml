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
            // The settings row leads to the desktop settings page and stays lit on its sub-pages.
            model: [["/home", "home"], ["/share", "share"], ["/setting", "settings"]]
            delegate: Rectangle {
                width: parent.width
                height: 40
                radius: 8
                objectName: "sidebarRow"
                readonly property bool checked: shell.location === modelData[0]
                    || (modelData[0] === "/setting" && shell.location.startsWith("/setting"))
                color: checked ? "#33FFFFFF" : "transparent"
                PlainText { anchors.verticalCenter: parent.verticalCenter; x: 12; text: shell.revision >= 0 ? shell.tr(modelData[1]) : "" }
                MouseArea { anchors.fill: parent; onClicked: shell.go(modelData[0]) }
            }
        }
    }
}
