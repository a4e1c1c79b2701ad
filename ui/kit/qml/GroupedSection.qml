import QtQuick
import ".."

// A rounded group of rows with hairlines between them (indented 60 after a row with a leading
// item, 16 after one without, `dividerIndent` after any other child) and optional captions.
Column {
    id: root
    property string header: ""
    property string footer: ""
    property color background: Theme.groupSurface
    property real dividerIndent: 16
    default property alias rows: content.data
    // Whether a shown row comes after child i (a Repeater's rows come before the Repeater).
    function rowFollows(i) {
        const kids = content.children
        for (let j = i + 1; j < kids.length; ++j)
            if (kids[j].visible && kids[j].height > 0) return true
        return false
    }
    spacing: 0

    SectionCaption { width: root.width; visible: root.header !== ""; text: root.header; objectName: "sectionHeader" }
    Rectangle {
        id: group
        width: root.width
        height: content.height
        radius: 12
        color: root.background
        clip: true
        Column {
            id: content
            width: parent.width
        }
        Repeater {
            model: Math.max(0, content.children.length - 1)
            Rectangle {
                objectName: "sectionDivider"
                readonly property var row: content.children[index]
                readonly property real indent: row && row.kitRow === true ? (row.hasLeading ? 60 : 16) : root.dividerIndent
                anchors.left: parent.left; anchors.leftMargin: indent
                y: row ? row.y + row.height - height : 0
                width: group.width - indent
                height: 0.5
                color: Theme.hairline
                visible: row ? row.visible && row.height > 0 && root.rowFollows(index) : false
            }
        }
    }
    SectionCaption { width: root.width; visible: root.footer !== ""; text: root.footer; objectName: "sectionFooter" }
}
