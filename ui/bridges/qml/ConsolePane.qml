import QtQuick
import "../kit"
import ".."

// The VPN debug console: output pane (monospace 13, wrapped or scrolled sideways), the command
// field and its send button. The page around it carries the wrap switch.
Rectangle {
    id: root
    objectName: "consolePane"
    property var pane: consolePane
    property bool desktop: true
    color: desktop ? "#FF0B0D12" : "#FF151922"
    radius: 12
    Component.onCompleted: if (pane) pane.setActive(true)
    Component.onDestruction: if (pane) pane.setActive(false)

    Flickable {
        id: flick
        anchors { top: parent.top; left: parent.left; right: parent.right; bottom: inputRow.top; margins: 12 }
        clip: true
        contentWidth: Math.max(width, output.width)
        contentHeight: output.implicitHeight
        TextEdit {
            id: output
            objectName: "consoleOutput"
            // Unwrapped, the text keeps its own width and the pane scrolls sideways. (Its width is
            // bound to its implicit width rather than reset with undefined: a reset binding left
            // behind made App crash at exit once text arrived while unwrapped.)
            width: root.pane && root.pane.wrap ? flick.width : implicitWidth
            readOnly: true
            selectByMouse: true
            textFormat: TextEdit.PlainText
            wrapMode: root.pane && root.pane.wrap ? TextEdit.WrapAnywhere : TextEdit.NoWrap
            font.family: "monospace"
            font.pixelSize: 13
            color: "#FFD8DEE9"
            text: root.pane ? root.pane.text : ""
            onTextChanged: flick.contentY = Math.max(0, flick.contentHeight - flick.height)
        }
    }

    Row {
        id: inputRow
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom; margins: 12 }
        spacing: 8
        DarkTextInput {
            id: field
            inputName: "consoleCommandField"
            width: inputRow.width - send.width - inputRow.spacing
            hint: "Enter command..."
            Component.onCompleted: inputItem.font.family = "monospace"
        }
        Connections {
            target: field.inputItem
            function onAccepted() { root.submit() }
        }
        TavoButton {
            id: send
            objectName: "consoleSendButton"
            anchors.verticalCenter: field.verticalCenter
            label: "Send"
            kind: "primary"
            minWidth: 96
            buttonHeight: root.desktop ? 44 : 48
            labelSize: 16
            onActivated: root.submit()
        }
    }
    function submit() {
        if (root.pane && root.pane.submit(field.text)) field.text = ""
        field.inputItem.forceActiveFocus()
    }
}
