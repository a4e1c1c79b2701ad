import QtQuick
import "../kit"
import ".."

// An application's cell of the quick strip: its icon (36 across, on the page colour) with the
// route mark (the pause badge while it is routed nowhere), under it the name, white while the
// application is accelerated and white at 60 % otherwise, followed while accelerated by "· " and
// the short code of its place.
Item {
    id: root
    property string key
    property string appName
    property string iconUrl
    property var routeMark          // true, false or undefined (no mark)
    property bool accelerated: false
    property string shortCode
    property string accessibleName
    Accessible.role: Accessible.Button
    Accessible.name: root.accessibleName

    Item {
        id: glyph
        width: 36; height: 36
        anchors { horizontalCenter: parent.horizontalCenter; top: parent.top; topMargin: 6 }
        AppIconTile { anchors.fill: parent; size: 36; name: root.appName; source: root.iconUrl }
        Rectangle {
            objectName: "pauseBadge_" + root.key
            visible: root.routeMark === false
            width: 12; height: 12; radius: 6
            anchors { right: parent.right; bottom: parent.bottom; margins: -3 }
            color: Theme.background
            border.width: 1.5; border.color: Theme.background
            PlainText { anchors.centerIn: parent; text: "\u2016"; font.pixelSize: 8; color: Theme.secondaryText }
        }
    }
    // The caption, centred as one line: the name (cut with an ellipsis when the cell is too
    // narrow), 4 free, then the place of at most 48; in right-to-left text the place comes first
    // from the left.
    Item {
        id: caption
        anchors { top: glyph.bottom; topMargin: 6; left: parent.left; right: parent.right; leftMargin: 6; rightMargin: 6 }
        height: nameText.implicitHeight
        readonly property real placeWidth: root.accelerated ? Math.min(place.implicitWidth, 48) : 0
        readonly property real gap: root.accelerated ? 4 : 0
        readonly property real nameWidth: Math.max(0, Math.min(nameText.implicitWidth, width - placeWidth - gap))
        readonly property real start: (width - nameWidth - gap - placeWidth) / 2
        readonly property bool mirrored: LayoutMirroring.enabled
        PlainText {
            id: nameText
            objectName: "quickAppName_" + root.key
            x: caption.mirrored ? caption.start + caption.placeWidth + caption.gap : caption.start
            width: caption.nameWidth
            text: root.appName
            font.pixelSize: 13
            color: root.accelerated ? "white" : Qt.rgba(1, 1, 1, 0.6)
            wrapMode: Text.NoWrap; elide: Text.ElideRight
        }
        PlainText {
            id: place
            objectName: "quickAppPlace_" + root.key
            visible: root.accelerated
            x: caption.mirrored ? caption.start : caption.start + caption.nameWidth + caption.gap
            width: caption.placeWidth
            text: "\u00B7 " + root.shortCode
            font.pixelSize: 13
            color: "white"
            wrapMode: Text.NoWrap; elide: Text.ElideRight
        }
    }
}
