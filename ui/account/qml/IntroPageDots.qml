import QtQuick

// The tablet intro's page dots: three in a row, the current page's a wide white pill, the others
// small dim dots (size and colour animate over 200 ms); a tap on dot i selects page i.
Row {
    id: dots
    objectName: "introPageDots"
    property int current: 0
    property int count: 3
    signal selected(int page)
    spacing: 0
    Repeater {
        model: dots.count
        Item {
            objectName: "introPageDot_" + index
            readonly property bool current: index === dots.current
            width: 28; height: 24
            Rectangle {
                anchors.centerIn: parent
                width: parent.current ? 22 : 8
                height: 8
                radius: 4
                color: parent.current ? "white" : Qt.rgba(1, 1, 1, 0.35)
                Behavior on width { NumberAnimation { duration: 200 } }
                Behavior on color { ColorAnimation { duration: 200 } }
            }
            MouseArea { anchors.fill: parent; onClicked: dots.selected(index) }
        }
    }
}
