import QtQuick
import Tavo.Kit 1.0
import "../kit"
import ".."

// The my-apps section's header: the title, the manage button (its menu: batch edit, discovery
// and the block list, clearing the list), the add button that opens the library, and the hint.
// The home's applications page lists the applications under it.
Column {
    id: root
    signal openLibrary()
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
}
