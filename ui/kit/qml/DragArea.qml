import QtQuick

// A translucent region that reports vertical drags (start, update with the delta, end with
// the velocity, cancel) using the platform's drag threshold. The deltas are the finger's in
// the window: a region that moves with what it drags (a sheet's handle) still follows it.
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
            if (active) { lastY = centroid.scenePosition.y; root.dragStarted(centroid.position.y) }
            else root.dragEnded(centroid.velocity.y)
        }
        onCentroidChanged: if (active) { root.dragUpdated(centroid.scenePosition.y - lastY); lastY = centroid.scenePosition.y }
        onCanceled: root.dragCancelled()
    }
}
