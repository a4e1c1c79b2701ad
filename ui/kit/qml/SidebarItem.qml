import QtQuick
import ".."

// A destination of the desktop sidebar, on the sidebar's item frame (the translucent hover card,
// which draws hover, selection and keyboard focus and runs the tap). Expanded rail: 42 high, the
// icon then the label (15, weight 500, one line). Collapsed rail: a 48 square with the icon alone,
// the label as its tooltip and accessible name. Icon and label are light grey, white while hovered
// or selected; the selected item's icon is accent green.
HoverCard {
    id: item
    property string icon: ""
    property string label: ""
    property bool collapsed: false
    // The item frame's translucent palette (the sidebar's).
    translucent: true
    readonly property bool checked: selected
    signal tapped()
    width: collapsed ? 48 : (parent ? parent.width : 200)
    height: collapsed ? 48 : 42
    Accessible.name: label
    Accessible.checkable: true
    Accessible.checked: selected
    onActivated: item.tapped()
    NavIcon {
        id: glyph
        objectName: "sidebarItemIcon"
        anchors.verticalCenter: parent.verticalCenter
        anchors.horizontalCenter: item.collapsed ? parent.horizontalCenter : undefined
        anchors.left: item.collapsed ? undefined : parent.left
        anchors.leftMargin: 12
        width: 20
        color: item.selected ? Theme.accent : item.highlighted ? Theme.text : Theme.secondaryText
        size: 16
        icon: item.icon
    }
    KitText {
        objectName: "sidebarItemLabel"
        visible: !item.collapsed
        anchors.verticalCenter: parent.verticalCenter
        anchors.left: glyph.right
        anchors.leftMargin: 10
        anchors.right: parent.right
        anchors.rightMargin: 12
        text: item.label
        font.family: "Barlow"
        font.pixelSize: 15
        font.weight: Font.Medium
        elide: Text.ElideRight
        color: item.highlighted ? Theme.text : Theme.secondaryText
    }
    KitToolTip {
        visible: item.collapsed && item.hovered && item.label !== ""
        text: item.label
    }
}
