import QtQuick
import Tavo.Kit 1.0
import "../kit"
import ".."

// The home sheet's body in the fast mode: the overseas regions and the user's applications
// side by side. With both features on, a two-tab header switches between them (the pages
// slide in 220 ms, or jump with animations disabled); with one of them only that page shows, without a header.
Item {
    id: root
    objectName: "lanePager"
    signal appTapped(string name)
    signal openLibrary()
    signal headerDragStarted()
    signal headerDragUpdated(real dy)
    signal headerDragEnded(real velocity)
    // The pager's position: 0 the regions page, 1 the applications page.
    property real position: homeSheet.effectivePage
    // With animations disabled on the desktop the pager jumps.
    Behavior on position { id: swipeBehaviour; NumberAnimation { duration: shell.reduceMotion ? 0 : 220; easing.type: Easing.OutCubic } }

    function goToPage(i) {
        homeSheet.pageChanged(i)
        root.position = homeSheet.effectivePage
    }
    Connections {
        target: homeSheet
        function onStripChanged() { root.position = homeSheet.effectivePage }
    }

    Item {
        id: header
        objectName: "laneTabs"
        visible: homeSheet.showTabs
        width: parent.width
        height: visible ? 40 : 0
        // Vertical drags on the header move the sheet. The drag area lies under the tabs: an
        // area over them would take their taps; from under them it still takes over a press
        // that turns into a vertical drag.
        DragArea {
            anchors.fill: parent
            onDragStarted: root.headerDragStarted()
            onDragUpdated: function(dy) { root.headerDragUpdated(dy) }
            onDragEnded: function(v) { root.headerDragEnded(v) }
        }
        Rectangle {
            id: track
            anchors.fill: parent
            radius: 20
            color: Theme.groupSurface
            Rectangle {
                objectName: "laneTabThumb"
                width: track.width / 2
                height: track.height
                radius: 20
                x: root.position * track.width / 2
                color: Theme.cardSurface
            }
            Row {
                anchors.fill: parent
                Repeater {
                    model: [{ "glyph": "\u25CE", "key": "advance_foreign_title" }, { "glyph": "\u25A6", "key": "home_apps_tab" }]
                    delegate: Item {
                        objectName: index === 0 ? "laneTabRegions" : "laneTabApps"
                        width: track.width / 2
                        height: track.height
                        readonly property real share: index === 0 ? 1 - root.position : root.position
                        readonly property color tint: Qt.rgba(0.71 + 0.29 * share, 0.71 + 0.29 * share, 0.72 + 0.28 * share, 0.6 + 0.4 * share)
                        Row {
                            anchors.centerIn: parent
                            spacing: 6
                            PlainText { text: modelData.glyph; font.pixelSize: 15; color: tint; wrapMode: Text.NoWrap }
                            PlainText { text: shell.revision < 0 ? "" : shell.tr(modelData.key); font.pixelSize: 14; font.weight: Font.DemiBold; color: tint; wrapMode: Text.NoWrap; elide: Text.ElideRight }
                        }
                        MouseArea { anchors.fill: parent; onClicked: root.goToPage(index) }
                    }
                }
            }
        }
    }

    Item {
        id: viewport
        anchors { top: header.bottom; topMargin: header.visible ? 10 : 0; left: parent.left; right: parent.right; bottom: parent.bottom }
        clip: true
        // With both pages, horizontal drags move the pager; the pages take no pointer events
        // meanwhile, and the release settles on the nearer page (or the one flung towards).
        DragHandler {
            id: swipe
            enabled: homeSheet.showTabs
            target: null
            yAxis.enabled: false
            property real startPosition: 0
            onActiveChanged: {
                if (active) {
                    root.forceActiveFocus()
                    swipeBehaviour.enabled = false
                    startPosition = root.position
                    return
                }
                swipeBehaviour.enabled = true
                const v = centroid.velocity.x
                const page = Math.abs(v) > 300 ? (v < 0 ? 1 : 0) : (root.position > 0.5 ? 1 : 0)
                root.goToPage(page)
            }
            onTranslationChanged: if (active)
                root.position = Math.max(0, Math.min(1, startPosition - translation.x / Math.max(1, viewport.width)))
        }
        Row {
            enabled: !swipe.active
            x: -root.position * viewport.width
            height: parent.height
            Item {
                width: viewport.width
                height: viewport.height
                PlainText {
                    id: hint
                    objectName: "internationalHint"
                    anchors { left: parent.left; right: parent.right; leftMargin: 16; rightMargin: 16 }
                    text: shell.revision < 0 ? "" : shell.tr("home_international_hint_location")
                    color: Theme.secondaryText
                    font.pixelSize: 12
                }
                Loader {
                    objectName: "homeInternationalList"
                    anchors { top: hint.bottom; topMargin: 12; left: parent.left; right: parent.right; bottom: parent.bottom }
                    active: homeSheet.effectivePage === 0 || homeSheet.showTabs
                    sourceComponent: RegionSelector {}
                }
            }
            HomeAppsList {
                width: viewport.width
                height: viewport.height
                onAppTapped: function(name) { root.appTapped(name) }
                onOpenLibrary: root.openLibrary()
            }
        }
    }
}
