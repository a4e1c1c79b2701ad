import QtQuick
import QtQuick.Controls
import ".."

// The rounded search and text field of the application library, the request page and the like:
// a search glyph, the hint in the secondary colour, a red border while `error` holds a text,
// and at its right end the clear button (a circled cross, while the field has focus and holds
// text; disabled while `locked`) or else the `trailing` element (a shortcut chip: a box at least
// 34 wide and at most 40 high, the element at its right end). With `cancellable` a "cancel" text button in the accent colour
// follows the field while it has focus or holds text (sliding in and out in 100 ms) and gives
// `cancelled()`. `edited(text)` follows every change, the clear button's included; Return gives
// `submitted(text)` and drops the focus. `locked` makes the field read-only; `maxLength` limits
// the text.
Item {
    id: root
    property alias text: input.text
    property string hint: ""
    property string error: ""
    property bool locked: false
    property alias maxLength: input.maximumLength
    property bool cancellable: false
    property Component trailing: null
    // The owner clears the field on Escape: while the field holds text, Escape is kept from the
    // window's shortcuts (a raised sheet's back step, for one) and reaches the owner's key handler.
    property bool takesEscape: false
    property alias inputName: input.objectName
    readonly property alias inputItem: input
    readonly property bool clearShown: input.text.length > 0 && input.activeFocus
    signal edited(string text)
    signal submitted(string text)
    signal cancelled()
    implicitHeight: 52

    function clear() {
        input.text = ""
        root.edited("")
    }

    Rectangle {
        id: box
        anchors { left: parent.left; top: parent.top; bottom: parent.bottom; right: cancel.left; rightMargin: cancel.width > 0 ? 8 : 0 }
        radius: 12
        color: "#FF121214"
        border.width: root.error !== "" || input.activeFocus ? 2 : 0
        border.color: root.error !== "" ? Theme.destructive : "white"
        PlainText {
            id: glyph
            anchors { left: parent.left; leftMargin: 14; verticalCenter: parent.verticalCenter }
            text: "\u2315"
            font.pixelSize: 17
            color: Theme.secondaryText
            wrapMode: Text.NoWrap
        }
        TextInput {
            id: input
            anchors { left: glyph.right; leftMargin: 8; right: end.left; rightMargin: 8; verticalCenter: parent.verticalCenter }
            color: "white"
            font.pixelSize: 16
            clip: true
            selectByMouse: true
            readOnly: root.locked
            EnterKey.type: Qt.EnterKeySearch
            onTextEdited: root.edited(text)
            Keys.onShortcutOverride: function(e) {
                if (root.takesEscape && e.key === Qt.Key_Escape && input.text.length > 0) e.accepted = true
            }
            onAccepted: {
                root.submitted(text)
                input.focus = false
            }
            PlainText {
                anchors.fill: parent
                verticalAlignment: Text.AlignVCenter
                visible: input.text.length === 0
                text: root.hint
                color: Theme.secondaryText
                font.pixelSize: 16
                wrapMode: Text.NoWrap
                elide: Text.ElideRight
            }
        }
        Item {
            id: end
            anchors { right: parent.right; rightMargin: 10; verticalCenter: parent.verticalCenter }
            width: root.clearShown ? clearButton.width : (trailingBox.active ? trailingBox.slotWidth : 0)
            height: 40
            Rectangle {
                id: clearButton
                objectName: "appSearchClear"
                visible: root.clearShown
                anchors.centerIn: parent
                width: 17; height: 17; radius: 8.5
                color: Theme.secondaryText
                opacity: root.locked ? 0.4 : 1
                readonly property bool enabledButton: !root.locked
                PlainText { anchors.centerIn: parent; text: "\u2715"; font.pixelSize: 10; color: "black" }
                MouseArea {
                    id: clearArea
                    anchors.fill: parent; anchors.margins: -8
                    enabled: !root.locked
                    hoverEnabled: true
                    onClicked: root.clear()
                }
                KitToolTip { visible: clearArea.containsMouse; text: typeof shell !== "undefined" && shell && shell.revision >= 0 ? shell.tr("app_library_clear_search") : "" }
            }
            Loader {
                id: trailingBox
                objectName: "appSearchTrailing"
                active: root.trailing !== null && !root.clearShown
                anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                sourceComponent: root.trailing
                // The loader takes the item's own size (sizing the item from its implicit size
                // would feed back into it); the slot is at least 34 wide and the item keeps to
                // its right end, 10 inside the box, however narrow its text.
                readonly property real slotWidth: item ? Math.max(34, width) : 34
            }
        }
    }
    Item {
        id: cancel
        objectName: "appSearchCancel"
        readonly property bool shown: root.cancellable && (input.activeFocus || input.text.length > 0)
        anchors { right: parent.right; verticalCenter: parent.verticalCenter }
        width: shown ? cancelButton.implicitWidth : 0
        height: parent.height
        clip: true
        Behavior on width { NumberAnimation { duration: 100 } }
        CancelButton {
            id: cancelButton
            anchors.verticalCenter: parent.verticalCenter
            enabled: cancel.shown
            onTapped: root.cancelled()
        }
    }
}
