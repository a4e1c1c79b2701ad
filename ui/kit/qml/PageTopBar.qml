import QtQuick
import QtQuick.Controls
import QtQuick.Window
import ".."

// The page header: back button (disabled without a back action; none inside a split detail
// pane), title (34 desktop, 17 mobile, 16 TV), trailing actions. 74 high, 56 on mobile. While
// the window has a vertical button bar (windowScope.verticalBarInset) the back button floats in
// the overlay at the bar's inset, and the leading slot keeps 20 (as it does in a detail pane).
// Where the header lies under the desktop title bar's window buttons (a page beside the
// sidebar starts at the window's top), the trailing actions stay on the title's line and keep
// clear of those buttons at the header's end.
Item {
    id: root
    property string title: ""
    property bool hasBack: true
    property bool embedded: false
    // A root of the tabbed frame has no way back: its back control is left out, and its title
    // stays where the titles of the pages pushed over it stand.
    property bool backShown: true
    default property alias trailing: trailingRow.data
    signal back()
    // A toast stands below it, clear of the title.
    readonly property bool pageHeading: true
    readonly property string family: typeof shell !== "undefined" && shell ? shell.layout : "desktop"
    readonly property bool mobile: family === "mobile"
    readonly property var barInset: !embedded && typeof windowScope !== "undefined" && windowScope
                                    ? windowScope.verticalBarInset : null
    readonly property bool bar: barInset !== null && barInset !== undefined
    implicitHeight: mobile ? 56 : 74
    width: parent ? parent.width : 400

    // The title bar's three window buttons: 30 wide, 4 apart, 10 from the window's edge, in
    // its top 44; the trailing actions make room for them where their top lies in that strip.
    readonly property real windowButtonsWidth: 10 + 3 * 30 + 2 * 4
    property bool underWindowButtons: false
    function placeTrailing() {
        const w = root.Window.window
        underWindowButtons = family === "desktop" && !embedded && w !== null && trailingRow.children.length > 0
                && root.mapToItem(null, 0, (root.height - trailingRow.height) / 2).y < 44
    }
    Component.onCompleted: Qt.callLater(placeTrailing)
    onYChanged: Qt.callLater(placeTrailing)
    Connections {
        target: root.Window.window
        function onWidthChanged() { Qt.callLater(root.placeTrailing) }
        function onHeightChanged() { Qt.callLater(root.placeTrailing) }
    }

    // Escape runs the back action of the shown header, as the back button does (not on the TV,
    // whose pages take the remote's back key themselves; a sheet or dialog open above the page
    // takes Escape first).
    Shortcut {
        sequences: ["Escape"]
        context: Qt.WindowShortcut
        enabled: root.visible && root.hasBack && root.backShown && !root.embedded && root.family !== "tv"
                 && !(typeof shell !== "undefined" && shell && shell.loadingShown)
        onActivated: root.back()
    }

    Row {
        anchors.fill: parent
        anchors.rightMargin: 8
        spacing: root.mobile ? 16 : 0
        Item {
            id: leadingSlot
            objectName: "pageTopBarLeading"
            width: root.embedded || root.bar ? 20 : 44
            height: parent.height
            OverlayAnchor {
                objectName: "backAnchor"
                visible: !root.embedded && root.backShown
                anchors.fill: parent
                inset: root.barInset
                Item {
                    objectName: "backButton"
                    width: 44; height: 44
                    enabled: root.hasBack
                    opacity: enabled ? 1 : 0.3
                    // Reached by Tab as well; Return, Enter or Space press it.
                    activeFocusOnTab: enabled
                    Keys.onReturnPressed: root.back()
                    Keys.onEnterPressed: root.back()
                    Keys.onSpacePressed: root.back()
                    Accessible.role: Accessible.Button
                    Accessible.name: qsTr("Back")
                    Image {
                        objectName: "backButtonImage"
                        anchors.centerIn: parent
                        width: 24; height: 24
                        source: "qrc:/assets/images/home/back.png"
                        // Back points against the reading direction: right in a mirrored layout.
                        mirror: LayoutMirroring.enabled
                        sourceSize: Qt.size(72, 72)
                    }
                    MouseArea { id: backArea; anchors.fill: parent; hoverEnabled: true; onClicked: root.back() }
                    KitToolTip { visible: backArea.containsMouse; text: qsTr("Back") }
                }
            }
        }
        PlainText {
            id: titleText
            objectName: "pageTopBarTitle"
            anchors.verticalCenter: parent.verticalCenter
            // The row puts its spacing on both sides of the title.
            width: parent.width - leadingSlot.width - trailingBlock.width - 2 * parent.spacing
            text: root.title
            color: "white"
            font.pixelSize: root.family === "desktop" ? 34 : root.mobile ? 17 : 16
            font.weight: root.mobile ? Font.DemiBold : Font.Bold
            font.family: Theme.displayFont
            lineHeightMode: Text.ProportionalHeight
            lineHeight: 1.2
            // The extra line height half above and half below, so the title lines up with the
            // back button's centre.
            topPadding: titleMetrics.height * (lineHeight - 1) / 2
            bottomPadding: -topPadding
            FontMetrics { id: titleMetrics; font: titleText.font }
            wrapMode: Text.NoWrap
            elide: Text.ElideRight
            maximumLineCount: 1
        }
        Row {
            id: trailingBlock
            anchors.verticalCenter: parent.verticalCenter
            Row {
                id: trailingRow
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                // Each action on the title's centre line, whatever its own height.
                onChildrenChanged: {
                    for (let i = 0; i < children.length; ++i)
                        children[i].anchors.verticalCenter = trailingRow.verticalCenter
                    Qt.callLater(root.placeTrailing)
                }
            }
            Item { width: root.underWindowButtons ? root.windowButtonsWidth : 0; height: 1 }
        }
    }
}
