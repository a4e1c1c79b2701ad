import QtQuick
import ".."

// A caption of the mode dock: one line, centred at the top of its area, cut with an ellipsis
// ("Barlow" 14, bold, line height 1.2). A new text cross-fades with the one before over 400 ms
// (the old layer fades out while the new one fades in); a new colour follows over 400 ms. A tap
// runs `tapped` and goes no further. The shown layer is named `name`, the fading one `name`
// with "Previous", the caption's area `name` with "Area".
Item {
    id: caption
    property string name: ""
    objectName: name === "" ? "" : name + "Area"
    property string text: ""
    property color color: "white"
    property int duration: 400
    signal tapped()

    component Layer: PlainText {
        visible: opacity > 0
        anchors { top: parent.top; horizontalCenter: parent.horizontalCenter }
        width: parent.width
        horizontalAlignment: Text.AlignHCenter
        font.family: "Barlow"
        font.pixelSize: 14
        font.weight: Font.Bold
        lineHeightMode: Text.ProportionalHeight
        lineHeight: 1.2
        wrapMode: Text.NoWrap
        elide: Text.ElideRight
        maximumLineCount: 1
        color: caption.color
        Behavior on color { ColorAnimation { duration: caption.duration } }
    }

    onTextChanged: {
        if (front.text === caption.text) return
        // Nothing shown yet (the first texts of a start): no fade.
        if (front.text === "" || !caption.visible) {
            fade.stop()
            back.opacity = 0
            front.text = caption.text
            front.opacity = 1
            return
        }
        back.text = front.text
        back.opacity = front.opacity
        front.text = caption.text
        front.opacity = 0
        fade.restart()
    }
    Component.onCompleted: front.text = caption.text

    Layer { id: back; objectName: caption.name === "" ? "" : caption.name + "Previous"; opacity: 0 }
    Layer { id: front; objectName: caption.name }
    ParallelAnimation {
        id: fade
        NumberAnimation { target: front; property: "opacity"; to: 1; duration: caption.duration }
        NumberAnimation { target: back; property: "opacity"; to: 0; duration: caption.duration }
    }
    MouseArea { anchors.fill: parent; onClicked: caption.tapped() }
}
