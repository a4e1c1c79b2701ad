import QtQuick
import "../kit"
import ".."

// The home's layout pieces in fixed states, for the headless checks and screenshots.
Rectangle {
    id: gallery
    objectName: "homePiecesGallery"
    color: "black"
    function fixed(v) { return Number(v).toFixed(2) }

    Flickable {
        anchors.fill: parent
        contentHeight: column.height + 32
        clip: true
        Column {
            id: column
            x: 16; y: 16
            width: 400
            spacing: 16

            // Two tab pages: the first one's list keeps its scroll position across a switch.
            Row {
                spacing: 8
                Rectangle {
                    objectName: "galleryTabScroll"; width: 90; height: 28; radius: 14; color: Theme.groupSurface
                    PlainText { anchors.centerIn: parent; text: "scroll" }
                    MouseArea { anchors.fill: parent; onClicked: tabList.contentY = 200 }
                }
                Rectangle {
                    objectName: "galleryTabSwitch"; width: 90; height: 28; radius: 14; color: Theme.groupSurface
                    PlainText { anchors.centerIn: parent; text: "switch" }
                    MouseArea { anchors.fill: parent; onClicked: tabs.currentIndex = 1 - tabs.currentIndex }
                }
                PlainText { objectName: "galleryTabState"; text: tabs.currentIndex + " " + Math.round(tabList.contentY) }
            }
            TabPageStack {
                id: tabs
                objectName: "galleryTabs"
                width: 400; height: 120
                ListView {
                    id: tabList
                    objectName: "galleryTabPage0"
                    clip: true
                    model: 30
                    delegate: PlainText { height: 24; text: "row " + index }
                }
                Rectangle { objectName: "galleryTabPage1"; color: Theme.groupSurface; radius: 12 }
            }

            // The quick panel at rest and a little collapsed (the grid at half opacity).
            Repeater {
                model: [0, 0.175]
                QuickPanelFrame {
                    objectName: "galleryQuick" + index
                    width: 400; height: 18 + 8 + 60 + 14
                    collapse: modelData
                    statusText: "Location: Japan"
                    live: index === 0
                    Rectangle { width: parent.width; height: parent.height; radius: 12; color: Theme.groupSurface }
                    PlainText { objectName: "galleryQuick" + index + "Opacity"; text: gallery.fixed(parent.parent.contentOpacity) }
                }
            }

            // The sheet's head fully revealed, at 0.94 (the header seen, but deaf to taps) and
            // fully collapsed (the compact connect pill, the element drawn for the collapse).
            Repeater {
                model: [[1, 0], [0.94, 0], [0, 1]]
                SheetHead {
                    objectName: "galleryHead" + index
                    width: 400; height: implicitHeight
                    reveal: modelData[0]
                    collapse: modelData[1]
                    connectKey: "galleryHeadConnect" + index
                    collapsedElement: Component { PlainText { objectName: "galleryHeadElement"; x: 16; text: "status" } }
                    header: Component {
                        Rectangle {
                            objectName: "galleryHeadHeader" + index
                            radius: 16; color: Theme.groupSurface
                            PlainText { anchors.centerIn: parent; text: "header"; color: Theme.secondaryText }
                        }
                    }
                }
            }

            Rectangle {
                width: 400; height: 120; radius: 16; color: "#FF1C1C1E"
                TvTileContent {
                    objectName: "galleryTvTile"
                    anchors { fill: parent; margins: 12 }
                    leading: Component { CountryFlag { width: 32; height: 24; code: "jp" } }
                    trailing: Component { PlainText { text: "38 ms"; color: Theme.accent; font.pixelSize: 13 } }
                    title: "Japan, the quick region with a very long name that does not fit"
                    subtitle: "Tokyo"
                }
            }

            Row {
                spacing: 24
                IconCaption { objectName: "galleryIconCaption"; width: 64; icon: "\u26A1"; label: "Fast mode"; colour: Theme.accent }
                SheetGrabber { objectName: "gallerySheetGrabber"; anchors.verticalCenter: parent.verticalCenter }
                // The power switch at rest, with its files and without them (the painted symbol).
                PowerSwitch { objectName: "galleryPower"; size: 60 }
                PowerSwitch { objectName: "galleryPowerNoFile"; size: 60; beginningAsset: "no-such-power-on.json" }
            }
            CaptionLine { objectName: "galleryCaption"; width: 400; text: "Recently used" }

            // The keyboard up (300) and down, over a bottom inset of 34.
            Row {
                spacing: 16
                Repeater {
                    model: [300, 0]
                    Rectangle {
                        width: 192; height: 400; color: "#FF101014"
                        KeyboardSafeArea {
                            id: safe
                            objectName: "gallerySafe" + index
                            anchors.fill: parent
                            keyboardInset: modelData
                            bottomInset: 34
                            Rectangle {
                                anchors.fill: parent; color: Theme.groupSurface; radius: 12
                                PlainText { objectName: "gallerySafe" + index + "Insets"; anchors.centerIn: parent
                                            text: safe.childBottomInset + " " + safe.childViewInset }
                            }
                        }
                    }
                }
            }

            Rectangle {
                width: 400; height: 100; color: "#FF101014"
                ExpandingSpot {
                    objectName: "gallerySpot"
                    colour: Theme.accent
                    cornerRadius: 8
                    startAlignment: Qt.point(-1, 0)
                    progress: 0.5
                    targetX: 300
                    size: Qt.size(100, 40)
                    extraShiftX: 10
                }
                BottomInsetFiller {
                    objectName: "galleryFiller"
                    inset: 34
                    Rectangle { anchors.fill: parent; color: Qt.rgba(1, 1, 1, 0.1) }
                }
            }
        }
    }
}
