import QtQuick
import ".."

// A 30-high pill of the translucent fill with an accent icon and label; hit area ≥ 44 × 44.
Item {
    id: root
    property string label: ""
    property string icon: ""
    signal tapped()
    implicitWidth: Math.max(44, pill.width)
    implicitHeight: 44
    Accessible.role: Accessible.Button
    Accessible.name: label
    Rectangle {
        id: pill
        anchors.centerIn: parent
        height: 30
        width: content.implicitWidth + 24
        radius: 15
        color: Theme.fill
        Row {
            id: content
            anchors.centerIn: parent
            spacing: 4
            PlainText { visible: root.icon !== ""; text: root.icon; color: Theme.accent; font.pixelSize: 14; anchors.verticalCenter: parent.verticalCenter }
            KitText {
                text: root.label
                textStyle: KitStyles.rowDetail
                font.weight: Font.DemiBold
                color: Theme.accent
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
    MouseArea { anchors.fill: parent; onClicked: root.tapped() }
}
