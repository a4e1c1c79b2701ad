import QtQuick

Rectangle {
    id: box
    property alias text: label.text
    property string kind: "info"
    visible: false
    radius: 8
    color: kind === "error" ? "#FFB3261E" : "#E0303650"
    width: label.implicitWidth + 32
    height: label.implicitHeight + 16
    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    anchors.bottomMargin: 40
    function show(t, k) { label.text = t; kind = k; visible = true; timer.restart() }
    PlainText { id: label; objectName: "toastText"; anchors.centerIn: parent }
    Timer { id: timer; interval: 2500; onTriggered: box.visible = false }
}
