import QtQuick
import Tavo.Kit 1.0
import ".."
import "../kit"

// The frameless desktop window's own title bar, 44 high: a drag on it moves the window (except
// where a control of the page beneath lies: that control takes the press); its action row (expand, share, settings per size class) sits beside where the
// window buttons' frame ends, and the drawn minimise, maximise and close buttons sit at the
// top right.
Item {
    id: bar
    objectName: "desktopTitleBar"
    property string sizeClass: "standard"
    property bool sidebarHidden: false
    // The window buttons' frame {left, top, right, bottom} (the host knows none on Linux).
    property var buttonsFrame: ({ left: 19, top: 18, right: 73, bottom: 34 })
    height: 44

    // The drag area gives way to the controls of the page beneath it (a page header's back
    // button runs up under the bar): a press there reaches the control.
    MouseArea {
        id: dragArea
        objectName: "titleBarDragArea"
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton
        containmentMask: PassToControlsMask { target: dragArea; over: bar }
        onPressed: windowControls.startMove()
        onDoubleClicked: windowControls.toggleMaximize()
    }

    Row {
        objectName: "titleBarActions"
        anchors.left: parent.left
        anchors.leftMargin: bar.buttonsFrame.right + 9
        y: (bar.buttonsFrame.top + bar.buttonsFrame.bottom) / 2 - 14
        spacing: 6
        Repeater {
            model: windowControls.titleBarActions(bar.sizeClass, bar.sidebarHidden)
            // The expand button is the desktop shell's small icon button; share and settings
            // carry their labels.
            delegate: Item {
                id: action
                objectName: "titleBarAction_" + modelData
                readonly property string label: modelData === "share" ? shell.tr("share_tavo")
                                               : modelData === "settings" ? shell.tr("settings") : ""
                width: modelData === "expand" ? expandButton.width : labelled.width
                height: 28
                function run() {
                    if (modelData === "expand") {
                        if (bar.sizeClass === "narrow") windowControls.expandWindow()
                        else windowControls.toggleSidebar()
                    } else if (modelData === "share") {
                        shell.go("/share")
                    } else {
                        shell.go("/settings")
                    }
                }
                SmallIconButton {
                    id: expandButton
                    visible: modelData === "expand"
                    imageName: "titleBarIcon_expand"
                    source: "qrc:/assets/images/home/desktop_expand.png"
                    onActivated: action.run()
                }
                Rectangle {
                    id: labelled
                    visible: modelData !== "expand"
                    width: glyphRow.width + 16
                    height: 28
                    radius: 8
                    color: hover.containsMouse ? "#26FFFFFF" : "transparent"
                    Row {
                        id: glyphRow
                        anchors.centerIn: parent
                        spacing: 4
                        TintedImage {
                            objectName: "titleBarIcon_" + modelData
                            visible: modelData === "share"
                            anchors.verticalCenter: parent.verticalCenter
                            width: 16; height: 16
                            source: modelData === "share" ? "qrc:/assets/images/home/desktop_gift.png" : ""
                            color: Theme.secondaryText
                        }
                        Text {
                            visible: modelData === "settings"
                            anchors.verticalCenter: parent.verticalCenter
                            color: Theme.secondaryText
                            font.pixelSize: 16
                            text: "\u2699"
                            textFormat: Text.PlainText
                        }
                        PlainText {
                            visible: text !== ""
                            anchors.verticalCenter: parent.verticalCenter
                            wrapMode: Text.NoWrap
                            font.pixelSize: 12
                            color: Theme.secondaryText
                            text: shell.revision >= 0 ? action.label : ""
                        }
                    }
                    MouseArea {
                        id: hover
                        anchors.fill: parent
                        hoverEnabled: true
                        onClicked: action.run()
                    }
                }
            }
        }
    }

    Row {
        objectName: "windowButtons"
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        Repeater {
            model: ["minimize", "maximize", "close"]
            delegate: Rectangle {
                objectName: "windowButton_" + modelData
                width: 30; height: 26; radius: 6
                color: area.containsMouse ? (modelData === "close" ? Theme.destructive : "#33FFFFFF") : "transparent"
                Canvas {
                    anchors.fill: parent
                    property bool maximized: windowControls.maximized
                    onMaximizedChanged: requestPaint()
                    onPaint: {
                        const ctx = getContext("2d")
                        ctx.reset()
                        ctx.strokeStyle = "#DDEBEBF5"
                        ctx.lineWidth = 1.4
                        const cx = width / 2, cy = height / 2
                        ctx.beginPath()
                        if (modelData === "minimize") {
                            ctx.moveTo(cx - 5, cy); ctx.lineTo(cx + 5, cy)
                        } else if (modelData === "maximize") {
                            if (maximized) {
                                ctx.rect(cx - 5, cy - 3, 8, 8); ctx.moveTo(cx - 3, cy - 5); ctx.lineTo(cx + 5, cy - 5); ctx.lineTo(cx + 5, cy + 3)
                            } else {
                                ctx.rect(cx - 5, cy - 5, 10, 10)
                            }
                        } else {
                            ctx.moveTo(cx - 5, cy - 5); ctx.lineTo(cx + 5, cy + 5)
                            ctx.moveTo(cx + 5, cy - 5); ctx.lineTo(cx - 5, cy + 5)
                        }
                        ctx.stroke()
                    }
                }
                MouseArea {
                    id: area
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: {
                        if (modelData === "minimize") windowControls.minimize()
                        else if (modelData === "maximize") windowControls.toggleMaximize()
                        else windowControls.close()
                    }
                }
            }
        }
    }
}
