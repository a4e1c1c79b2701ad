import QtQuick
import QtQuick.Window
import "../kit"
import ".."

// The batch edit sheet: the user's applications to select, then set them all to the automatic
// route or remove them. The sheet keeps the selection; "appLibrary" asks for the confirmation
// and closes the sheet once the change went through. At most 90 % of the window high.
Item {
    id: root
    objectName: "batchEditSheet"
    property var adaptiveScope: null
    readonly property bool inDialog: adaptiveScope !== null && adaptiveScope.inDialog
    signal closeRequested()
    width: parent ? parent.width : 400

    // A text button of the sheet: its label, greyed while disabled.
    component PressableLabel: Item {
        id: btn
        property string label: ""
        property color colour: Theme.accent
        signal tapped()
        implicitWidth: txt.implicitWidth + 16
        implicitHeight: 44
        width: implicitWidth
        height: implicitHeight
        opacity: enabled ? 1 : 0.4
        Accessible.role: Accessible.Button
        Accessible.name: label
        PlainText { id: txt; anchors.centerIn: parent; text: btn.label; color: btn.colour; font.pixelSize: 16; font.weight: Font.DemiBold; wrapMode: Text.NoWrap }
        MouseArea { anchors.fill: parent; enabled: btn.enabled; onClicked: btn.tapped() }
    }
    readonly property real maxHeight: inDialog ? adaptiveScope.maxContentHeight : (Window.height > 0 ? Window.height : 720) * 0.9
    implicitHeight: Math.min(maxHeight, bar.height + count.height + rows.contentHeight + actions.height + 40)

    Item {
        id: bar
        width: parent.width
        height: 56
        CancelButton {
            objectName: "batchCancel"
            anchors { left: parent.left; leftMargin: 4; verticalCenter: parent.verticalCenter }
            onTapped: root.closeRequested()
        }
        KitText {
            objectName: "batchTitle"
            anchors.centerIn: parent
            text: shell.revision < 0 ? "" : shell.tr("my_apps_batch_edit")
            textStyle: KitStyles.rowTitle
        }
        PressableLabel {
            objectName: "batchSelectAll"
            anchors { right: parent.right; rightMargin: 16; verticalCenter: parent.verticalCenter }
            enabled: appLibrary.batchItems.length > 0
            label: shell.tr(appLibrary.batchAllSelected ? "my_apps_deselect_all" : "my_apps_select_all")
            onTapped: appLibrary.batchToggleAll()
        }
    }
    PlainText {
        id: count
        objectName: "batchCount"
        anchors { top: bar.bottom; horizontalCenter: parent.horizontalCenter }
        color: Theme.secondaryText
        font.pixelSize: 13
        text: shell.tr("my_apps_selected_count", { count: String(appLibrary.batchCount) })
    }
    ListView {
        id: rows
        objectName: "batchList"
        anchors { top: count.bottom; topMargin: 12; left: parent.left; right: parent.right; bottom: actions.top
                  leftMargin: 16; rightMargin: 16 }
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        model: appLibrary.batchItems
        delegate: SelectableAppRow {
            objectName: "batchRow_" + modelData.name
            width: rows.width
            height: 68
            name: modelData.name
            iconUrl: modelData.iconUrl
            locationLabel: modelData.routeLabel
            selected: modelData.selected
            onToggle: appLibrary.batchToggle(modelData.name)
            // For the tests: the row is selected.
            PlainText { objectName: "batchSelected_" + modelData.name; visible: modelData.selected; opacity: 0; width: 1; height: 1 }
        }
    }
    Column {
        id: actions
        anchors { bottom: parent.bottom; bottomMargin: 12; left: parent.left; right: parent.right }
        spacing: 4
        Rectangle { width: parent.width; height: 1; color: Theme.hairline }
        Item { width: 1; height: 8 }
        CapsuleButton {
            objectName: "batchAuto"
            x: 16
            width: parent.width - 32
            label: shell.tr("my_apps_auto_selected")
            hasAction: appLibrary.batchActionsEnabled
            onPressed: appLibrary.batchSubmit(false)
        }
        PressableLabel {
            objectName: "batchRemove"
            anchors.horizontalCenter: parent.horizontalCenter
            label: shell.tr("my_apps_remove_selected")
            colour: "#FF5151"
            enabled: appLibrary.batchActionsEnabled
            onTapped: appLibrary.batchSubmit(true)
        }
    }
}
