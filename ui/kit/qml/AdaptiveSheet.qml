import QtQuick
import QtQuick.Controls
import Tavo.Kit 1.0

// The same content as a centred dialog in wide desktop windows and as a modal bottom sheet
// otherwise. show() opens it; the content calls close(value) (or the user dismisses it) and
// closedWith(value) follows, with undefined for a dismissal. Content that declares
// `property var adaptiveScope` receives {inDialog, maxContentHeight} in dialog form and null
// in bottom-sheet form. The content is made as the sheet opens and let go once it has closed:
// each opening shows a fresh page, and a closed sheet costs nothing.
Popup {
    id: sheet
    property Component content
    property bool padBottom: true
    property string uiVariant: "desktop"
    property bool desktopSidebarHidden: false
    property var divisions: []          // the window-geometry store's divisions
    // The system's bottom safe-area inset.
    property real bottomSafeInset: 0
    property var result: undefined
    signal closedWith(var value)

    readonly property Item host: parent ? parent : null
    readonly property real winW: host ? host.width : 0
    readonly property real winH: host ? host.height : 0
    readonly property bool dialogForm: Kit.sheetForm(uiVariant, winW, desktopSidebarHidden) === "dialog"
    readonly property var dlg: Kit.dialogLayout(winH)
    readonly property var bs: Kit.bottomSheetLayout(winW, winH, divisions)

    function show() {
        result = undefined
        open()
    }
    function closeWith(value) {
        result = value
        close()
    }
    onClosed: closedWith(result)

    parent: Overlay.overlay
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 0

    Overlay.modal: Rectangle { color: sheet.dialogForm ? sheet.dlg.barrier : sheet.bs.barrier }

    // Dialog: 440 wide, at most the window height − 80 high, centred inside 24/40 insets.
    // Bottom sheet: at most 640 wide, at the bottom (of the right-hand pane when the window
    // is split by an active vertical division), edge-to-edge below 600, floating from 600. The
    // body reaches down to its resting margin; the keyboard-safe area inside keeps the content
    // and the surface above the keyboard.
    readonly property real sheetWidth: dialogForm ? Math.min(dlg.contentWidth, winW - 2 * dlg.insetHorizontal)
                                                  : Math.min(bs.maxWidth, winW - bs.marginLeft - bs.marginRight)
    width: sheetWidth
    height: dialogForm ? Math.min(loader.implicitHeight, dlg.maxContentHeight)
                       : Math.min(loader.implicitHeight + keyboardArea.childBottomInset + keyboardArea.keyboardInset,
                                  winH - bs.marginTop - bs.marginBottom)
    x: dialogForm ? (winW - width) / 2
                  : (bs.anchored ? bs.anchorX - width - bs.marginRight : (winW - width) / 2)
    y: dialogForm ? (winH - height) / 2 : winH - height - bs.marginBottom

    background: Item {
        Rectangle {
            anchors.fill: parent
            anchors.bottomMargin: sheet.dialogForm ? 0 : keyboardArea.keyboardInset
            color: sheet.dialogForm ? sheet.dlg.background : sheet.bs.surface
            radius: sheet.dialogForm ? sheet.dlg.radius : sheet.bs.radiusTop
            antialiasing: true
            // Square bottom corners for the edge-to-edge sheet.
            Rectangle {
                visible: !sheet.dialogForm && sheet.bs.radiusBottom === 0
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: Math.min(parent.height / 2, sheet.bs.radiusTop)
                color: parent.color
            }
        }
    }

    contentItem: KeyboardSafeArea {
        id: keyboardArea
        objectName: "sheetKeyboardArea"
        clip: true
        // A dialog stands clear of the keyboard by its insets.
        active: !sheet.dialogForm
        bottomInset: sheet.dialogForm || !sheet.padBottom ? 0 : sheet.bottomSafeInset
        Loader {
            id: loader
            width: parent.width
            height: Math.max(0, parent.height - keyboardArea.childBottomInset)
            active: sheet.visible
            sourceComponent: sheet.content
            onLoaded: {
                if (item && item.hasOwnProperty("adaptiveScope"))
                    item.adaptiveScope = Qt.binding(function () {
                        return sheet.dialogForm ? { inDialog: true, maxContentHeight: sheet.dlg.maxContentHeight } : null
                    })
            }
        }
        SheetGrabber {  // drag handle
            objectName: "sheetGrabber"
            visible: !sheet.dialogForm
            anchors.horizontalCenter: parent.horizontalCenter
            y: sheet.bs.dragHandleTop
        }
    }
}
