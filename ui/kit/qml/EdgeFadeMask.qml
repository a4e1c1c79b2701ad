import QtQuick
import Tavo.Kit 1.0
import ".."

// Fades its content towards the start and the end along an axis, each over at most 45 % of
// the extent. Debian's Qt 6.4 ships neither an opacity-mask effect nor a shader compiler, so
// the fade is drawn as gradients of the surface colour over the content's ends.
Item {
    id: root
    property bool vertical: true
    property real startFade: 0
    property real endFade: 0
    property color surface: Theme.pageSurface
    default property alias content: source.data
    readonly property real extent: vertical ? height : width
    readonly property var fades: Kit.edgeFade(extent, startFade, endFade)
    readonly property real s: fades.start
    readonly property real e: fades.end
    clip: true
    Item { id: source; anchors.fill: parent }
    Rectangle {
        objectName: "edgeFadeStart"
        visible: root.startFade > 0
        width: root.vertical ? root.width : root.s * root.width
        height: root.vertical ? root.s * root.height : root.height
        gradient: Gradient {
            orientation: root.vertical ? Gradient.Vertical : Gradient.Horizontal
            GradientStop { position: 0; color: root.surface }
            GradientStop { position: 1; color: Qt.rgba(root.surface.r, root.surface.g, root.surface.b, 0) }
        }
    }
    Rectangle {
        objectName: "edgeFadeEnd"
        visible: root.endFade > 0
        x: root.vertical ? 0 : root.width - width
        y: root.vertical ? root.height - height : 0
        width: root.vertical ? root.width : root.e * root.width
        height: root.vertical ? root.e * root.height : root.height
        gradient: Gradient {
            orientation: root.vertical ? Gradient.Vertical : Gradient.Horizontal
            GradientStop { position: 0; color: Qt.rgba(root.surface.r, root.surface.g, root.surface.b, 0) }
            GradientStop { position: 1; color: root.surface }
        }
    }
}
