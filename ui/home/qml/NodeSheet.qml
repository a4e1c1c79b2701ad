import QtQuick
import QtQuick.Controls
import Tavo.Kit 1.0
import "../kit"
import ".."

// The node sheet of the region in use: one row per node with its latency as the run measures
// it (a spinner while measuring, the figure, or the timeout text), the access latency of the
// network, and the refresh button, inactive while a run is under way. It is the app's adaptive
// sheet: a centred dialog in wide desktop windows, otherwise a bottom sheet over the whole
// window, the floating tab bar included. Dismissing it closes the region's check. A tap on a
// node row pins that node inside the region (the region becomes the lane's); the sheet closes
// once the pin took.
AdaptiveSheet {
    id: sheet
    desktopSidebarHidden: shell.sidebarHidden
    // Follows the check: it opens with a region's check and goes with it.
    readonly property bool wanted: regionNodeSheet.shown
    onWantedChanged: if (wanted && !visible) show(); else if (!wanted && visible) closeWith(undefined)
    Component.onCompleted: if (wanted) show()
    onClosedWith: function(value) { if (regionNodeSheet.shown) regionNodeSheet.close() }
    content: Component {
        Item {
            objectName: "nodeSheet"
            property var adaptiveScope: null
            width: parent ? parent.width : 360
            implicitHeight: column.implicitHeight + 40
            Column {
                id: column
                x: 20; y: 20
                width: parent.width - 40
                spacing: 10
                Item {
                    width: parent.width
                    height: 36
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 10
                        CountryFlag { width: 28; height: 20; code: regionNodeSheet.regionCode; anchors.verticalCenter: parent.verticalCenter }
                        KitText { objectName: "nodeSheetTitle"; text: regionNodeSheet.regionName; textStyle: KitStyles.rowTitle }
                    }
                    CloseIconButton {
                        anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                        onPressed: regionNodeSheet.close()
                    }
                }
                PlainText {
                    objectName: "nodeSheetAccess"
                    visible: regionNodeSheet.accessText !== ""
                    text: (shell.revision < 0 ? "" : shell.tr("speed_test_result_hint")) + " · " + regionNodeSheet.accessText
                    color: Theme.secondaryText
                    font.pixelSize: 13
                }
                Repeater {
                    model: regionNodeSheet.rows
                    delegate: Rectangle {
                        objectName: "nodeRow_" + modelData.node
                        width: column.width
                        height: 48
                        radius: 12
                        color: Theme.cardSurface
                        PlainText { x: 14; anchors.verticalCenter: parent.verticalCenter; text: modelData.node; wrapMode: Text.NoWrap }
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: regionNodeSheet.pickNode(modelData.node)
                        }
                        PlainText {
                            objectName: "nodeFigure_" + modelData.node
                            visible: modelData.status !== "loading"
                            anchors { right: parent.right; rightMargin: 14; verticalCenter: parent.verticalCenter }
                            text: modelData.status === "failed" ? "\u2715 " + modelData.figure : modelData.figure
                            color: modelData.status === "failed" ? Theme.destructive : modelData.amber ? "#FFFFB020" : Theme.accent
                            wrapMode: Text.NoWrap
                        }
                        Rectangle {
                            objectName: "nodeLoading_" + modelData.node
                            visible: modelData.status === "loading"
                            width: 16; height: 16; radius: 8
                            anchors { right: parent.right; rightMargin: 14; verticalCenter: parent.verticalCenter }
                            color: "transparent"
                            border.width: 2; border.color: Theme.secondaryText
                            Rectangle { width: 6; height: 6; radius: 3; color: Theme.accent; x: 5; y: -2 }
                            RotationAnimator on rotation { from: 0; to: 360; duration: 900; loops: Animation.Infinite; running: parent.visible }
                        }
                    }
                }
                RefreshLatencyButton {
                    objectName: "nodeSheetRefresh"
                    width: column.width
                    busy: regionNodeSheet.checking
                    onRefresh: regionNodeSheet.refresh()
                }
            }
        }
    }
}
