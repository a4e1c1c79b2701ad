import QtQuick
import QtQuick.Window
import Tavo.Kit 1.0
import Tavo.Home 1.0
import "../kit"
import "../account"
import "../pages"
import "../skeins"
import "../settings"
import ".."

// The desktop home: on the left the header, then the route line, the cards and my apps in a
// scroll view, with the connect panel (status, connect button) at the bottom; on the right the
// location panel. A narrow window (below 720) takes the phone's sheet layout instead, so that
// the regions stay within reach there.
PageBase {
    id: page
    // Two panes for the standard and the wide class; the left one is 340 wide, 380 when the
    // window is of the wide class (from 1040, or from 720 with the sidebar hidden).
    readonly property string sizeClass: Kit.sizeClass(Window.window ? Window.window.width : width, shell.sidebarHidden)
    readonly property bool twoPanes: sizeClass !== "narrow"
    readonly property real leftWidth: sizeClass === "wide" ? 380 : 340
    // The title bar's three window buttons (30 wide, 4 apart, 10 from the window's edge) sit
    // over the top of the region pane: its title keeps clear of them.
    readonly property real windowButtonsClearance: 10 + 3 * 30 + 2 * 4 + 8
    // The top safe area: the part of the desktop window's title bar (44 high) that reaches over
    // the page (the shell starts some pages below it). Read again as the page's size changes.
    readonly property real topSafe: {
        if (shell.layout !== "desktop" || !Window.window) return 0
        void(Window.window.width); void(Window.window.height); void(width); void(height)
        return Math.max(0, 44 - mapToItem(null, 0, 0).y)
    }
    Component.onCompleted: homePage.attachPage()
    Component.onDestruction: homePage.detachPage()

    Loader {
        objectName: "narrowHome"
        anchors.fill: parent
        active: !page.twoPanes
        source: "HomePage.qml"
    }

    Loader {
        anchors.fill: parent
        active: page.twoPanes
        sourceComponent: twoPaneBody
    }

    Component {
        id: twoPaneBody
        Item {
            Rectangle {
                // The backdrop's glow while connected.
                anchors.fill: parent
                color: Theme.accent
                opacity: homePage.backdropLevel * 0.25
                Behavior on opacity { NumberAnimation { duration: 400 } }
            }
            // The field of glowing dots: they fade and are reborn while connected, a few twinkle. On
            // the desktop it lies behind the left pane, where nothing covers it.
            HomeBackdrop {
                id: dotField
                objectName: "homeBackdrop"
                anchors { top: parent.top; bottom: parent.bottom; left: parent.left }
                width: page.leftWidth
                level: homePage.backdropLevel
                battery: homeStates.battery
            }
            HomeFireworks { anchors.fill: parent }

            Item {
                id: left
                width: page.leftWidth
                anchors { top: parent.top; bottom: parent.bottom; left: parent.left }
                anchors.margins: 0

                // The header row, 44 high and 24 in from the sides, 14 under the window's top
                // safe area (what the title bar covers of the page): with both modes offered the mode label, a
                // drop-down; with one there is nothing to choose and the product's logo stands
                // there.
                Item {
                    id: header
                    anchors { top: parent.top; topMargin: page.topSafe + 14; left: parent.left; right: parent.right; leftMargin: 24; rightMargin: 24 }
                    height: 44
                    HomeModeLabel {
                        id: modeLabel
                        visible: !homeLogo.visible
                        anchors { left: parent.left; verticalCenter: parent.verticalCenter }
                        expandable: true
                        onMenuRequested: function(anchor) { modePopup.openFor(anchor) }
                    }
                    Image {
                        id: homeLogo
                        objectName: "homeHeaderLogo"
                        visible: !(homePage.safeOffered && homePage.fastOffered)
                        anchors { left: parent.left; verticalCenter: parent.verticalCenter }
                        width: 82; height: 28
                        source: "qrc:/assets/images/home/logo.png"
                        sourceSize: Qt.size(246, 84)
                        fillMode: Image.PreserveAspectFit
                    }
                }

                // The route line, the cards and my apps scroll between the header and the connect
                // panel, their ends fading out.
                EdgeFadeMask {
                    objectName: "homeCardsArea"
                    anchors { top: header.bottom; topMargin: 10; bottom: connectPanel.top; bottomMargin: 10; left: parent.left; right: parent.right }
                    startFade: cardsFlick.contentY > 0 ? 14 : 0
                    endFade: cardsFlick.contentY + cardsFlick.height < cardsFlick.contentHeight - 1 ? 18 : 0
                    surface: Theme.background
                    Flickable {
                        id: cardsFlick
                        objectName: "homeCards"
                        anchors.fill: parent
                        contentHeight: cards.height
                        boundsBehavior: Flickable.StopAtBounds
                        clip: true
                        HomeCardColumn {
                            id: cards
                            backdrop: dotField
                            width: Math.min(600, cardsFlick.width - 40)
                            x: (cardsFlick.width - width) / 2
                            spacing: 14
                            MyAppsHeader {
                                objectName: "myAppsSection"
                                width: parent.width
                                onOpenLibrary: librarySheet.show()
                                onAppTapped: function(name) { appSheetView.openFor(name) }
                            }
                        }
                    }
                }

                Column {
                    id: connectPanel
                    objectName: "connectPanel"
                    anchors { left: parent.left; right: parent.right; bottom: parent.bottom; margins: 20 }
                    anchors.bottomMargin: 22
                    spacing: 10
                    PlainText {
                        objectName: "statusText"
                        width: parent.width
                        horizontalAlignment: Text.AlignHCenter
                        color: homePage.status === "connected" ? Theme.accent : Theme.secondaryText
                        font.pixelSize: 14; font.weight: Font.Bold; wrapMode: Text.NoWrap; elide: Text.ElideRight
                        text: shell.revision < 0 ? "" : homePage.status === "connected" ? shell.tr("connected")
                              : homePage.status === "connecting" ? shell.tr("vpn_connecting") : shell.tr("disconnected")
                    }
                    // The route summary and the route chip; a tap on the chip shows the selected
                    // region in the list.
                    Item {
                        objectName: "routeSummaryRow"
                        width: parent.width
                        height: Math.max(28, chipView.height)
                        PlainText {
                            objectName: "routeSummary"
                            anchors { left: parent.left; right: chipView.left; rightMargin: 12; verticalCenter: parent.verticalCenter }
                            text: homePage.routeStatus
                            color: Qt.rgba(179 / 255, 179 / 255, 179 / 255, 1)
                            font.pixelSize: 13; font.weight: Font.Medium
                            wrapMode: Text.NoWrap; elide: Text.ElideRight; maximumLineCount: 1
                        }
                        RouteChip {
                            id: chipView
                            anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                            width: Math.min(implicitWidth, parent.width * 0.6)
                            route: homePage.routeChip
                            onTapped: homePage.requestSelectorScroll()
                        }
                    }
                    ConnectButton { width: parent.width }
                }
            }

            AdaptiveSheet {
                id: librarySheet
                objectName: "librarySheet"
                desktopSidebarHidden: shell.sidebarHidden
                onOpened: appLibrary.opened()
                content: Component {
                    AppLibrarySheet { onCloseRequested: librarySheet.closeWith(undefined) }
                }
            }

            // The mode panel, in the home's popover panel: the regions of the lane in use under the
            // mode's title (and the international hint on the foreign lane); without either the
            // regions start 16 below the panel's top.
            HomePopoverPanel {
                objectName: "rightPane"
                anchors { top: parent.top; bottom: parent.bottom; left: left.right; right: parent.right; margins: 10 }
                anchors.leftMargin: -10
                id: modePanel
                readonly property string paneTitle: shell.revision < 0 ? "" : regionSelector.title
                readonly property bool hinted: regionSelector.lane === "foreign"
                header: paneTitle !== "" || hinted ? paneHeader : null
                body: Component {
                    Item {
                        readonly property Flickable regionList: selector.regionList
                        RegionSelector { id: selector; anchors.fill: parent; anchors.topMargin: modePanel.hinted ? 0 : 12 }
                    }
                }
                Component {
                    id: paneHeader
                    Column {
                        topPadding: 16
                        spacing: 16
                        KitText {
                            id: paneTitle
                            objectName: "locationTitle"
                            visible: text !== ""
                            // Clear of the window buttons, which the title bar draws over the pane's top.
                            anchors { left: parent.left; right: parent.right; leftMargin: 16; rightMargin: page.windowButtonsClearance }
                            text: shell.revision < 0 ? "" : regionSelector.title
                            textStyle: KitStyles.rowTitle
                        }
                        RouteHint {
                            visible: modePanel.hinted
                            anchors { left: parent.left; right: parent.right
                                      rightMargin: paneTitle.visible ? 0 : page.windowButtonsClearance - 16 }
                            list: modePanel.bodyItem ? modePanel.bodyItem.regionList : null
                        }
                    }
                }
            }

            ModePopup { id: modePopup; panelStyle: "opaque" }
            // For the tests: whether the mode pop-up is open.
            PlainText { objectName: "modePopupState"; text: modePopup.visible ? "open" : "closed"; opacity: 0; width: 1; height: 1 }
            AppSheet { id: appSheetView }
            // A friend's code entered from the invite card was taken: the user is offered to pass the
            // invitation on in the share pop-up.
            SharePopup { id: sharePopup }
            Connections {
                target: invite
                function onHomeCardCodeAccepted() { homePage.celebrate(); sharePopup.open() }
            }
            // A pending home action "app:<id>" opens that application's route panel.
            Connections {
                target: homePage
                function onAppRoutesRequested(name) { appSheetView.openFor(name) }
            }

            // Back on the home: the live-traffic card's edit mode is the body's own step (the desktop
            // home has no sheet, so its panel flag stays down).
            HomeBackGuard { bodyBackAction: cards.liveFrame.editing; onBodyBack: cards.liveFrame.back() }

            NodeSheet {}
        }
    }
}
