import QtQuick
import ".."

// The filled stadium button: style "primary", "secondary", "tint" or "destructive", or the red
// bold text button "destructiveText" (no fill); size "large" (50 high) or any other (44 high).
// Enabled only with an action and while not loading.
Item {
    id: root
    property string label: ""
    property string style: "primary"
    property string size: "large"
    property bool loading: false
    property bool hasAction: true
    signal pressed()

    readonly property bool active: hasAction && !loading
    readonly property color baseBackground: style === "primary" ? Theme.accent
        : style === "destructiveText" ? "transparent"
        : style === "secondary" ? Theme.fill
        : style === "tint" ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.16)
        : Theme.destructive
    readonly property color baseForeground: style === "primary" ? "black"
        : style === "destructiveText" ? Theme.destructive
        : style === "tint" ? Theme.accent : "white"
    readonly property color foreground: active ? baseForeground
        : Qt.rgba(baseForeground.r, baseForeground.g, baseForeground.b, baseForeground.a * 0.5)

    implicitHeight: size === "large" ? 50 : 44
    readonly property real spinnerSpace: loading ? 24 : 0
    implicitWidth: Math.max(implicitHeight, labelText.implicitWidth + spinnerSpace + 32)
    activeFocusOnTab: active
    // Focused, the button wears its own white border: that is its focus mark, so the TV focus
    // outline leaves it.
    readonly property bool kitNoFocusHighlight: true
    Accessible.role: Accessible.Button
    Accessible.name: root.label

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: root.active ? root.baseBackground
            : Qt.rgba(root.baseBackground.r, root.baseBackground.g, root.baseBackground.b, root.baseBackground.a * 0.5)
        border.width: root.activeFocus ? 2 : 0
        border.color: "white"
    }
    Row {
        id: row
        anchors.centerIn: parent
        spacing: 8
        Item {
            visible: root.loading
            width: 16; height: 16
            anchors.verticalCenter: parent.verticalCenter
            Rectangle {
                objectName: "capsuleSpinner"
                anchors.fill: parent
                radius: 8
                color: "transparent"
                border.width: 2
                border.color: Qt.rgba(root.baseForeground.r, root.baseForeground.g, root.baseForeground.b, 0.5)
                Rectangle { width: 4; height: 4; radius: 2; color: parent.border.color; x: 6; y: -1 }
                RotationAnimator on rotation { from: 0; to: 360; duration: 900; loops: Animation.Infinite; running: root.loading && root.visible }
            }
        }
        KitText {
            id: labelText
            objectName: "capsuleLabel"
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, root.width - 32 - root.spinnerSpace)
            textStyle: KitStyles.buttonLabel
            font.weight: root.style === "destructiveText" ? Font.Bold : textStyle.weight
            text: root.label
            color: root.foreground
            horizontalAlignment: Text.AlignHCenter
        }
    }
    MouseArea {
        anchors.fill: parent
        enabled: root.active
        cursorShape: root.active ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: root.pressed()
    }
    Keys.onReleased: function(e) {
        if (!e.isAutoRepeat && (e.key === Qt.Key_Return || e.key === Qt.Key_Enter || e.key === Qt.Key_Space) && root.active) {
            e.accepted = true
            root.pressed()
        }
    }
}
