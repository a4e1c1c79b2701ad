import QtQuick

// A layout that records the constraints (its width and height) and the extra value of the
// first pass that had room to lay out, once, and hands what it recorded to its content on every
// pass after: a content that declares `recordedWidth`, `recordedHeight` and `recordedExtra`
// gets them bound, beside its live size, so later resizes do not change what it was first laid
// out for.
Item {
    id: recorder
    property var extra
    property Component content
    readonly property bool recorded: d.recorded
    readonly property real recordedWidth: d.width
    readonly property real recordedHeight: d.height
    readonly property var recordedExtra: d.extra

    QtObject {
        id: d
        property bool recorded: false
        property real width: 0
        property real height: 0
        property var extra
    }
    function record() {
        if (d.recorded || recorder.width <= 0 || recorder.height <= 0) return
        d.width = recorder.width
        d.height = recorder.height
        d.extra = recorder.extra
        d.recorded = true
    }
    onWidthChanged: record()
    onHeightChanged: record()
    Component.onCompleted: record()
    Loader {
        anchors.fill: parent
        active: d.recorded
        sourceComponent: recorder.content
        onLoaded: {
            if ("recordedWidth" in item) item.recordedWidth = Qt.binding(function() { return d.width })
            if ("recordedHeight" in item) item.recordedHeight = Qt.binding(function() { return d.height })
            if ("recordedExtra" in item) item.recordedExtra = Qt.binding(function() { return d.extra })
        }
    }
}
