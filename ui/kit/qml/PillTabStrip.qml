import QtQuick
import ".."

// A horizontally scrolling row of pill tabs (44 high, 12 below, 16 at each end, 8 apart): the
// pill of `currentIndex` is white with black semibold text, the others translucent grey with
// white text. A tap asks for its index (`tabRequested`); the owner moves `currentIndex`.
Item {
    id: strip
    property var labels: []
    property int currentIndex: 0
    signal tabRequested(int index)
    implicitHeight: 56
    Flickable {
        id: flick
        width: parent.width
        height: 44
        contentWidth: row.width + 32
        flickableDirection: Flickable.HorizontalFlick
        clip: true
        Row {
            id: row
            x: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8
            Repeater {
                model: strip.labels
                delegate: Rectangle {
                    objectName: "pillTab"
                    readonly property bool checked: index === strip.currentIndex
                    property string label: modelData
                    height: 32
                    width: tabText.implicitWidth + 28
                    radius: 16
                    color: checked ? "white" : Qt.rgba(0.46, 0.46, 0.5, 0.24)
                    PlainText {
                        id: tabText
                        anchors.centerIn: parent
                        text: modelData
                        font.pixelSize: 15
                        font.weight: checked ? Font.DemiBold : Font.Normal
                        color: checked ? "black" : "white"
                    }
                    MouseArea { anchors.fill: parent; onClicked: strip.tabRequested(index) }
                }
            }
        }
    }
}
