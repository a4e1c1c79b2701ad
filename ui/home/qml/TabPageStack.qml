import QtQuick

// The main tabs' pages, all alive and stacked on one another, filling the space: only the page
// at the current index is shown; the others are hidden (not painted) and disabled (no input),
// and a page's animations run only while it is visible (they bind `running` to it, as the
// home's do). Switching keeps every page's state, scroll positions included.
Item {
    id: stack
    default property alias pages: holder.data
    property int currentIndex: 0
    readonly property int count: holder.children.length
    Item {
        id: holder
        anchors.fill: parent
        function place() {
            for (let i = 0; i < children.length; ++i) {
                const p = children[i]
                p.x = 0; p.y = 0
                p.width = Qt.binding(function() { return holder.width })
                p.height = Qt.binding(function() { return holder.height })
                const at = i
                p.visible = Qt.binding(function() { return stack.currentIndex === at })
                p.enabled = Qt.binding(function() { return stack.currentIndex === at })
            }
        }
        onChildrenChanged: place()
        Component.onCompleted: place()
    }
}
