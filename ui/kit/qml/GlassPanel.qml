import QtQuick

// A rounded glass panel: the part of `backdrop` that lies behind it, blurred (`blurRadius` in both
// directions) under `tint`. Where the scene graph draws no shaders (the software renderer) or no
// backdrop is given, the panel is `plainColor`, opaque. The backdrop must not hold the panel.
Item {
    id: panel
    property Item backdrop: null
    property real radius: 16
    property real blurRadius: 18
    property color tint: Qt.rgba(0.11, 0.11, 0.118, 0.72)
    property color plainColor: "#FF1C1C1E"
    readonly property bool blurred: backdrop !== null && GraphicsInfo.api !== GraphicsInfo.Software
    // Where the panel lies over the backdrop, followed every frame while blurred: the panel
    // scrolls, slides and fades with the cards around it.
    property rect area: Qt.rect(0, 0, 0, 0)
    FrameAnimation {
        running: panel.blurred && panel.visible
        onTriggered: {
            const r = panel.backdrop.mapFromItem(panel, 0, 0, panel.width, panel.height)
            if (r.x !== panel.area.x || r.y !== panel.area.y || r.width !== panel.area.width || r.height !== panel.area.height)
                panel.area = r
        }
    }
    Rectangle {
        objectName: "glassPanelPlain"
        visible: !panel.blurred
        anchors.fill: parent
        radius: panel.radius
        color: panel.plainColor
    }
    ShaderEffectSource {
        id: behind
        sourceItem: panel.blurred ? panel.backdrop : null
        sourceRect: panel.area
        visible: false
        live: true
    }
    ShaderEffect {
        objectName: "glassPanelBlur"
        visible: panel.blurred
        anchors.fill: parent
        property variant source: behind
        property size texel: Qt.size(1 / Math.max(1, panel.width), 1 / Math.max(1, panel.height))
        property real radius: panel.blurRadius
        property size panelSize: Qt.size(panel.width, panel.height)
        property real corner: panel.radius
        property color tint: panel.tint
        fragmentShader: "qrc:/qml/kit/glass_blur.frag.qsb"
    }
}
