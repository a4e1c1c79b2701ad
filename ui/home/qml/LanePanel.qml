import QtQuick
import "../kit"
import ".."

// A fast-mode lane's panel around the region selector: the header naming the lane (its back
// row and close control close the panel), what the page puts between the header and the list
// (the overseas page's route hint), and the lane's region list filling the rest. Vertical drags
// on the header move the home's sheet.
Item {
    id: panel
    property bool showHeader: true
    property bool showCloseButton: true
    // Whether the selector is built (an off-screen page of the pager need not hold one).
    property bool listActive: true
    // What lies between the header and the list, laid out top to bottom.
    default property alias between: middle.data
    // The selector's list, once it is built.
    readonly property Flickable list: selector.item ? selector.item.regionList : null
    signal closeRequested()
    signal dragStarted()
    signal dragUpdated(real dy)
    signal dragEnded(real velocity)

    LanePanelHeader {
        id: head
        visible: panel.showHeader
        width: parent.width
        height: visible ? implicitHeight : 0
        showCloseButton: panel.showCloseButton
        onCloseRequested: panel.closeRequested()
        onDragStarted: panel.dragStarted()
        onDragUpdated: function(dy) { panel.dragUpdated(dy) }
        onDragEnded: function(v) { panel.dragEnded(v) }
    }
    Column {
        id: middle
        anchors { top: head.bottom; left: parent.left; right: parent.right }
    }
    Loader {
        id: selector
        objectName: "homeInternationalList"
        anchors { top: middle.bottom; left: parent.left; right: parent.right; bottom: parent.bottom }
        active: panel.listActive
        sourceComponent: RegionSelector {}
    }
}
