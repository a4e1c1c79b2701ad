import QtQuick
import QtQuick.Controls

// The VPN debug console: output pane (monospace 13, wrapped or scrolled sideways), the command
// field and its send button, and the "Debug" menu.
Rectangle {
    id: root
    objectName: "consolePane"
    property var pane: consolePane
    property bool desktop: true
    signal openNoticesPreview()
    signal openHomeCardsPreview()
    color: desktop ? "#FF0B0D12" : "#FF151922"
    radius: 12
    Component.onCompleted: if (pane) pane.setActive(true)
    Component.onDestruction: if (pane) pane.setActive(false)

    Row {
        id: bar
        anchors { top: parent.top; right: parent.right; margins: 8 }
        Button {
            id: menuButton
            objectName: "consoleDebugMenuButton"
            text: "Debug"
            onClicked: debugMenu.open()
            Menu {
                id: debugMenu
                y: menuButton.height
                MenuItem { objectName: "consoleNoticesPreview"; text: root.pane ? root.pane.menuLabels[0] : ""; onTriggered: root.openNoticesPreview() }
                MenuItem { objectName: "consoleHomeCardsPreview"; text: root.pane ? root.pane.menuLabels[1] : ""; onTriggered: root.openHomeCardsPreview() }
                MenuItem { objectName: "consoleWrapToggle"; text: root.pane ? root.pane.wrapLabel : ""; onTriggered: root.pane.toggleWrap() }
            }
        }
    }

    Flickable {
        id: flick
        anchors { top: bar.bottom; left: parent.left; right: parent.right; bottom: inputRow.top; margins: 12 }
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
        TextField {
            id: field
            objectName: "consoleCommandField"
            width: inputRow.width - send.width - inputRow.spacing
            placeholderText: "command"
            font.family: "monospace"
            onAccepted: if (root.pane && root.pane.submit(text)) text = ""
        }
        Button {
            id: send
            objectName: "consoleSendButton"
            text: "Send"
            onClicked: if (root.pane && root.pane.submit(field.text)) field.text = ""
        }
    }
}
