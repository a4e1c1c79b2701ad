import QtQuick
import ".."

// A notice entry: bell tile, title and a one-line body (left out when blank), chevron.
InfoCard {
    id: root
    property string noticeTitle: ""
    property string body: ""
    tappable: true
    padding: 12
    Row {
        width: parent.width
        height: Math.max(32, texts.implicitHeight)
        spacing: 12
        IconTile { icon: "\u266A"; tone: "neutral"; anchors.verticalCenter: parent.verticalCenter }
        Column {
            id: texts
            width: parent.width - 32 - 12 - 12 - 12
            anchors.verticalCenter: parent.verticalCenter
            KitText { objectName: "noticeRowTitle"; width: parent.width; text: root.noticeTitle; textStyle: KitStyles.rowDetail; font.weight: Font.DemiBold; color: "white" }
            KitText {
                width: parent.width
                visible: root.body.trim() !== ""
                text: root.body
                textStyle: KitStyles.footnote
                color: Theme.secondaryText
            }
        }
        PlainText { text: LayoutMirroring.enabled ? "\u2039" : "\u203A"; color: Theme.tertiaryText; font.pixelSize: 22; anchors.verticalCenter: parent.verticalCenter }
    }
}
