import QtQuick
import ".."

// A caption above or below a grouped section, footnote style at 60 %.
Item {
    id: root
    property string text: ""
    property real leftPadding: 16
    property real rightPadding: 16
    property real topPadding: 6
    property real bottomPadding: 6
    implicitHeight: caption.implicitHeight + topPadding + bottomPadding
    KitText {
        id: caption
        anchors.left: parent.left
        anchors.leftMargin: root.leftPadding
        y: root.topPadding
        width: root.width - root.leftPadding - root.rightPadding
        textStyle: KitStyles.footnote
        color: Theme.secondaryText
        text: root.text
        wrapMode: Text.Wrap
        maximumLineCount: 20
        elide: Text.ElideNone
    }
}
