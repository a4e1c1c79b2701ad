import QtQuick
import QtQuick.Controls
import "../kit"
import ".."

// The pop-up in which the user switches between the safe and the fast mode, opened by the
// home's mode button under it. "floating" (the phone): a frosted panel at most 300 wide that
// fades and grows from its top-left corner over a dimmed screen; "opaque" (the desktop): a dark
// panel at most 400 wide that fades in. The first row tapped is the answer (a second tap before
// the panel is gone is ignored); a dismissal switches nothing.
Popup {
    id: popup
    objectName: "modePopup"
    property string panelStyle: "floating"
    property string current: homePage.modeName
    // The selected row is highlighted in the accent colour while connected, in white otherwise.
    property bool accentSelected: homePage.status === "connected"
    readonly property color highlight: accentSelected ? Theme.accent : "white"
    readonly property bool floating: panelStyle === "floating"
    property string answer: ""
    property real anchorX: 0
    property real anchorY: 0

    // Opens under the given button.
    function openFor(button) {
        const p = button.mapToItem(null, 0, 0)
        anchorX = p.x
        anchorY = floating ? p.y + button.height / 2 : p.y + button.height
        answer = ""
        homeSheet.modePopupOpened()
        open()
    }
    function choose(mode) {
        if (!homeSheet.modePopupSelect(mode)) return
        answer = mode
        close()
    }
    onClosed: {
        if (answer !== "") homePage.selectMode(answer)
        else homeSheet.modePopupDismissed()
        answer = ""
    }

    parent: Overlay.overlay
    readonly property var place: homeSheet.modePopupPlacement(panelStyle, parent ? parent.width : 0, anchorX, anchorY)
    x: place.left
    y: place.top
    width: place.width
    padding: 0
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    transformOrigin: Popup.TopLeft
    Overlay.modal: Rectangle { color: popup.floating ? Qt.rgba(0, 0, 0, 0.28) : "transparent" }

    enter: Transition {
        ParallelAnimation {
            NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 220; easing.type: Easing.OutCubic }
            NumberAnimation { property: "scale"; from: popup.floating ? 0.92 : 1; to: 1; duration: 220; easing.type: Easing.OutCubic }
        }
    }
    exit: Transition {
        NumberAnimation { property: "opacity"; from: 1; to: 0; duration: 160; easing.type: Easing.OutCubic }
    }

    background: Item {
        // The floating panel's shadow: black at 50 %, 20 lower, spread like a 50-point blur.
        Repeater {
            model: popup.floating ? 5 : 0
            Rectangle {
                x: -index * 4; y: 20 - index * 4
                width: parent.width + index * 8; height: parent.height + index * 8
                radius: 26 + index * 4
                color: Qt.rgba(0, 0, 0, 0.1)
            }
        }
        Rectangle {
            objectName: "modePopupSurface"
            anchors.fill: parent
            radius: popup.floating ? 26 : 16
            color: popup.floating ? Qt.rgba(0x2C / 255, 0x2C / 255, 0x2E / 255, 0.86) : "#FF161616"
            border.width: popup.floating ? 0.5 : 0
            border.color: Qt.rgba(1, 1, 1, 0.12)
        }
    }

    contentItem: Column {
        topPadding: 8
        bottomPadding: 8
        Repeater {
            model: [
                { mode: "global", key: "home_safe_mode", glyph: "\u25CE", subtitle: homePage.safeSubtitle },
                { mode: "advance", key: "home_fast_mode", glyph: "\u26A1", subtitle: homePage.fastSubtitle }
            ]
            Item {
                id: row
                objectName: "modeRow_" + modelData.mode
                readonly property bool selected: popup.current === modelData.mode
                width: popup.width
                height: Math.max(52, texts.implicitHeight + 20)
                Rectangle {
                    anchors { fill: parent; leftMargin: 8; rightMargin: 8 }
                    radius: popup.floating ? 18 : 10
                    color: row.selected ? Qt.rgba(1, 1, 1, 0.08) : "transparent"
                }
                PlainText {
                    id: glyph
                    anchors { left: parent.left; leftMargin: 24; verticalCenter: parent.verticalCenter }
                    text: modelData.glyph
                    font.pixelSize: 22
                    color: "white"
                }
                // The mode's title and, under it, what the mode does.
                Column {
                    id: texts
                    anchors { left: glyph.right; leftMargin: 14; right: mark.left; rightMargin: 8; verticalCenter: parent.verticalCenter }
                    spacing: 2
                    PlainText {
                        objectName: "modeRowTitle_" + modelData.mode
                        width: parent.width
                        text: shell.revision < 0 ? "" : shell.tr(modelData.key)
                        font.pixelSize: 16; font.weight: Font.DemiBold
                        color: row.selected ? popup.highlight : "white"
                        elide: Text.ElideRight; wrapMode: Text.NoWrap
                    }
                    PlainText {
                        objectName: "modeRowSubtitle_" + modelData.mode
                        width: parent.width
                        visible: text !== ""
                        text: shell.revision < 0 ? "" : modelData.subtitle
                        font.pixelSize: 12
                        color: Theme.secondaryText
                        wrapMode: Text.Wrap; maximumLineCount: 2; elide: Text.ElideRight
                    }
                }
                PlainText {
                    id: mark
                    objectName: "modeRowMark_" + modelData.mode
                    anchors { right: parent.right; rightMargin: 24; verticalCenter: parent.verticalCenter }
                    visible: row.selected
                    text: "\u2713"
                    color: popup.highlight
                    font.pixelSize: 16
                }
                MouseArea { anchors.fill: parent; onClicked: popup.choose(modelData.mode) }
            }
        }
    }
}
