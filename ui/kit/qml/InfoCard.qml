import QtQuick
import ".."

// A rounded dark card with a faint border and an optional header line (title, trailing text).
Rectangle {
    id: root
    property string title: ""
    property string headerTrailing: ""
    property string headerObjectName: ""  // the trailing text's, for the object tree
    property real padding: 16
    property bool tappable: false
    default property alias content: body.data
    signal tapped()
    implicitHeight: column.implicitHeight + 2 * padding
    radius: 16
    color: Theme.groupSurface
    border.width: 1
    border.color: Qt.rgba(1, 1, 1, 0.06)
    Rectangle { anchors.fill: parent; radius: parent.radius; color: "white"; opacity: area.pressed && root.tappable ? 0.06 : 0 }
    MouseArea { id: area; anchors.fill: parent; enabled: root.tappable; onClicked: root.tapped() }
    Column {
        id: column
        x: root.padding; y: root.padding
        width: root.width - 2 * root.padding
        spacing: 8
        Row {
            visible: root.title !== "" || root.headerTrailing !== ""
            width: parent.width
            KitText {
                objectName: "cardTitle"
                width: parent.width - trailingText.width
                text: root.title
                textStyle: KitStyles.rowDetail
                font.weight: Font.DemiBold
                color: "white"
            }
            KitText { id: trailingText; objectName: root.headerObjectName; text: root.headerTrailing; textStyle: KitStyles.footnote; color: Theme.secondaryText }
        }
        Item {
            id: body
            width: parent.width
            implicitHeight: childrenRect.height
            height: implicitHeight
        }
    }
}
