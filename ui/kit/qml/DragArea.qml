import QtQuick

// A translucent region that reports vertical drags (start, update with the delta, end with
// the velocity, cancel) using the platform's drag threshold.
Item {
    id: root
    signal dragStarted(real y)
    signal dragUpdated(real dy)
    signal dragEnded(real velocity)
    signal dragCancelled()
    default property alias content: holder.data
    Item { id: holder; anchors.fill: parent }
    DragHandler {
        id: drag
        target: null
        xAxis.enabled: false
        property real lastY: 0
        onActiveChanged: {
            if (active) { lastY = centroid.position.y; root.dragStarted(centroid.position.y) }
            else root.dragEnded(centroid.velocity.y)
        }
        onCentroidChanged: if (active) { root.dragUpdated(centroid.position.y - lastY); lastY = centroid.position.y }
        onCanceled: root.dragCancelled()
    }
}
