import QtQuick
import ".."

// The header every routing sheet starts with. In the dialog form: one row of the leading
// view, the flag, the title (20, bold) and the trailing view, then a close button whose icon
// centre sits 22 below its top. In a bottom sheet: at least 56 high, 72-wide slots left and
// right (a round close button when no trailing view is given) and the title centred between
// them. `closeRequested` asks the sheet to close (it may decline).
Item {
    id: root
    property string title: ""
    property bool inDialog: false
    property string flagCode: ""
    property Component leading: null
    property Component trailing: null
    signal closeRequested()

    width: parent ? parent.width : 360
    implicitHeight: inDialog ? Math.max(44, dialogTitle.implicitHeight + 24) : Math.max(56, sheetTitle.implicitHeight + 16)
    height: implicitHeight

    // Dialog form.
    Row {
        visible: root.inDialog
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.leftMargin: 20
        height: parent.height
        spacing: 0
        Loader { id: dialogLeading; sourceComponent: root.inDialog ? root.leading : null; anchors.verticalCenter: parent.verticalCenter }
        Row {
            id: dialogFlag
            visible: root.flagCode !== ""
            anchors.verticalCenter: parent.verticalCenter
            CountryFlag { code: root.flagCode; width: 28; height: 21; radius: 4 }
            Item { width: 8; height: 1 }
        }
        KitText {
            id: dialogTitle
            objectName: "sheetTitle"
            anchors.verticalCenter: parent.verticalCenter
            // What the row leaves beside the leading item and the flag (not its own x, which a
            // mirrored row derives from this width).
            width: parent.width - dialogLeading.width - (dialogFlag.visible ? dialogFlag.width : 0) - dialogClose.width
                   - (dialogTrailing.item ? dialogTrailing.item.width : 0)
            text: root.title
            textStyle: ({ size: 20, weight: Font.Bold, lineHeight: 1.2, spacing: 0 })
            color: "white"
            elide: Text.ElideRight
        }
        Loader { id: dialogTrailing; sourceComponent: root.inDialog ? root.trailing : null; anchors.verticalCenter: parent.verticalCenter }
        CloseIconButton { id: dialogClose; objectName: "sheetClose"; topOffset: 12; onPressed: root.closeRequested() }
    }

    // Bottom-sheet form.
    Item {
        visible: !root.inDialog
        anchors.fill: parent
        Item {
            anchors.left: parent.left
            width: 72; height: parent.height
            Loader {
                anchors.centerIn: parent
                sourceComponent: root.inDialog ? null : root.leading
                onLoaded: if (item && item.width > 72) item.scale = 72 / item.width
            }
        }
        Row {
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width - 144)
            Row {
                visible: root.flagCode !== ""
                anchors.verticalCenter: parent.verticalCenter
                CountryFlag { code: root.flagCode; width: 24; height: 18; radius: 4 }
                Item { width: 8; height: 1 }
            }
            KitText {
                id: sheetTitle
                objectName: "sheetTitle"
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, root.width - 144 - (root.flagCode !== "" ? 32 : 0))
                text: root.title
                textStyle: ({ size: 17, weight: Font.DemiBold, lineHeight: 22 / 17, spacing: -0.43 })
                color: "white"
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
        }
        Item {
            anchors.right: parent.right
            width: 72; height: parent.height
            Loader {
                anchors.centerIn: parent
                sourceComponent: root.inDialog ? null : (root.trailing !== null ? root.trailing : sheetClose)
            }
        }
    }
    Component {
        id: sheetClose
        CircleIconButton {
            objectName: "sheetClose"
            icon: "\u2715"
            iconColor: Qt.rgba(1, 1, 1, 0.6)
            tooltip: qsTr("Close")
            onPressed: root.closeRequested()
        }
    }
}
