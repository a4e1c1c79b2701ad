import QtQuick
import Tavo.Kit 1.0
import "../kit"
import ".."

// The my-apps section's header: the title, the manage button (its menu: batch edit, discovery
// and the block list, clearing the list), the add button that opens the library, the hint, and
// one row per application of the user's list with its route label.
Column {
    id: root
    signal openLibrary()
    // A listed application was tapped: its sheet opens.
    signal appTapped(string name)
    // The home sheet's apps page lists the applications itself.
    property bool listRows: true
    spacing: 8
    MyAppsManage { id: manage }
    Item {
        width: parent.width
        // Tall enough for the add button's 52-high slot.
        height: Math.max(44, addButton.height)
        KitText {
            objectName: "myAppsTitle"
            anchors { left: parent.left; right: headerActions.left; rightMargin: 8; verticalCenter: parent.verticalCenter }
            text: shell.revision < 0 ? "" : shell.tr("my_apps_title")
            textStyle: KitStyles.rowTitle
        }
        Row {
            id: headerActions
            anchors { right: parent.right; verticalCenter: parent.verticalCenter }
            spacing: 4
            Item {
                objectName: "myAppsManage"
                property string label: shell.revision < 0 ? "" : shell.tr("my_apps_manage")
                width: manageText.implicitWidth + 16
                height: 44
                anchors.verticalCenter: parent.verticalCenter
                Accessible.role: Accessible.Button
                Accessible.name: label
                PlainText {
                    id: manageText
                    anchors.centerIn: parent
                    text: parent.label
                    color: Theme.accent
                    font.pixelSize: 15; font.weight: Font.DemiBold; wrapMode: Text.NoWrap
                }
                MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: manage.open() }
            }
            // The add button works by pointer and by the focus and select keys alike.
            FocusRoundButton {
                id: addButton
                objectName: "myAppsAdd"
                anchors.verticalCenter: parent.verticalCenter
                icon: "+"
                active: true
                tooltip: shell.revision < 0 ? "" : shell.tr("app_library_title")
                onPressed: root.openLibrary()
            }
        }
    }
    PlainText {
        objectName: "myAppsHint"
        width: parent.width
        color: Theme.secondaryText
        font.pixelSize: 13
        text: appLibrary.myAppsHint
    }
    Repeater {
        model: root.listRows ? appLibrary.myApps : []
        delegate: Rectangle {
            width: root.width
            height: 52
            radius: 12
            color: Theme.groupSurface
            AppIconTile { id: icon; anchors.left: parent.left; anchors.leftMargin: 10; anchors.verticalCenter: parent.verticalCenter; name: modelData.name; source: modelData.iconUrl }
            PlainText {
                objectName: "myAppName_" + modelData.name
                anchors { left: icon.right; leftMargin: 12; right: routeText.left; rightMargin: 8; verticalCenter: parent.verticalCenter }
                text: modelData.name
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
            }
            PlainText {
                id: routeText
                objectName: "myAppRoute_" + modelData.name
                anchors { right: chevron.left; rightMargin: 6; verticalCenter: parent.verticalCenter }
                width: Math.min(implicitWidth, parent.width * 0.4)
                elide: Text.ElideRight
                text: modelData.routeLabel
                color: Theme.secondaryText
                wrapMode: Text.NoWrap
            }
            PlainText {
                id: chevron
                anchors { right: parent.right; rightMargin: 12; verticalCenter: parent.verticalCenter }
                text: LayoutMirroring.enabled ? "\u2039" : "\u203A"; color: Theme.tertiaryText; font.pixelSize: 18
            }
            MouseArea {
                objectName: "myAppRow_" + modelData.name
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: root.appTapped(modelData.name)
            }
        }
    }
}
