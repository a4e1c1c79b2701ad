import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Tavo.Kit 1.0
import Tavo.Home 1.0
import "../kit"
import "../account"
import "../pages"
import "../settings"
import "../skeins"
import ".."

// The body of the home page on the desktop and on phones and tablets (the TV home is a page of
// its own). It picks the arrangement for the window:
// - a desktop window of the standard or wide class (720 wide and more): two panes, on the left
//   the header and the cards with the connect panel at the bottom, on the right the mode panel
//   (the safe mode's regions; in the fast mode the overseas regions and the user's
//   applications, the phone sheet's pager);
// - otherwise (a phone, a tablet, a narrow desktop window) a landscape tablet or a split window
//   shows the landscape body's two panes;
// - otherwise the sheet layout: the mode header, the cards (notice, live traffic, invite), the
//   mode dock (the safe tile, the connection tile with the power switch and its status line, the
//   fast tile) and, over the bottom, the draggable home sheet with the quick strip, the regions
//   and the user's applications. A narrow desktop window takes it too, so that the regions stay
//   within reach there.
// Around the arrangement it holds what every one shares: the connected backdrop, the mode
// pop-up, the application library, the route and share panels and the back guard.
Item {
    id: homeBody
    // "desktop" or "mobile".
    required property string platform
    readonly property real windowWidth: Window.window ? Window.window.width : width
    readonly property real windowHeight: Window.window ? Window.window.height : height
    // The desktop window's width class: narrow below 720, wide from 1040 (from 720 with the
    // sidebar hidden).
    readonly property string sizeClass: Kit.sizeClass(windowWidth, shell.sidebarHidden)
    readonly property bool desktopSide: platform === "desktop" && sizeClass !== "narrow"
    readonly property string appLayout: Kit.appLayout(shell.layout, windowWidth, windowHeight)
    readonly property bool landscape: !desktopSide && (appLayout === "tabletLandscape" || appLayout === "splitLandscape")
    readonly property bool sheetLayout: !desktopSide && !landscape
    // The desktop's left pane is 340 wide, 380 when the window is of the wide class.
    readonly property real leftWidth: sizeClass === "wide" ? 380 : 340
    // The top safe area: the part of the desktop window's title bar (44 high) that reaches over
    // the page (the shell starts some pages below it). Read again as the page's size changes.
    readonly property real topSafe: {
        if (shell.layout !== "desktop" || !Window.window) return 0
        void(Window.window.width); void(Window.window.height); void(width); void(height)
        return Math.max(0, 44 - mapToItem(null, 0, 0).y)
    }
    // The tab bar floats over the page's bottom (62 high, 16 above the edge): the sheet and the
    // landscape panes take it as their bottom inset.
    readonly property real tabBarInset: 62 + 16

    // The sheet's first-launch animation goes first; a landscape home has none, and the
    // desktop's two panes report nothing.
    readonly property bool firstAnimationDone: landscape || homeSheet.firstAnimationDone
    function reportFirstAnimation() { if (!desktopSide) homePage.setFirstAnimationDone(firstAnimationDone) }
    onFirstAnimationDoneChanged: reportFirstAnimation()
    onDesktopSideChanged: reportFirstAnimation()
    Component.onCompleted: { seenSearchRequest = homeStates.searchRequest; reportFirstAnimation(); homePage.attachPage() }
    Component.onDestruction: homePage.detachPage()

    // Every pointer that goes down on the page, seen without being taken (the background sees
    // the presses its controls take too): once the user has touched the home, the first-launch
    // animation does not begin to raise the sheet.
    Item {
        objectName: "pageBackground"
        anchors.fill: parent
        z: -1
        PointHandler {
            target: null
            enabled: !homeBody.desktopSide
            grabPermissions: PointerHandler.ApprovesTakeOverByAnything
            onActiveChanged: if (active) homeSheet.pagePointerDown()
        }
    }

    Rectangle {
        // The backdrop's glow while connected.
        anchors.fill: parent
        color: Theme.accent
        opacity: homePage.backdropLevel * 0.25
        Behavior on opacity { NumberAnimation { duration: 400 } }
    }
    // The field of glowing dots: they fade and are reborn while connected, a few twinkle. On
    // the desktop's two panes it lies behind the left pane, where nothing covers it.
    HomeBackdrop {
        id: dotField
        objectName: "homeBackdrop"
        anchors { top: parent.top; bottom: parent.bottom; left: parent.left }
        width: homeBody.desktopSide ? homeBody.leftWidth : parent.width
        level: homePage.backdropLevel
        battery: homeStates.battery
    }
    HomeFireworks { anchors.fill: parent }

    Loader {
        id: arrangement
        anchors.fill: parent
        sourceComponent: homeBody.desktopSide ? desktopPanes : homeBody.landscape ? landscapePanes : sheetBody
        // The live-traffic card's edit mode, the arrangement's own back step.
        readonly property bool liveTrafficEditing: item !== null && item.liveTrafficEditing
    }

    Component {
        id: landscapePanes
        HomeLandscapeBody {
            split: homeBody.appLayout === "splitLandscape"
            bottomInset: homeBody.tabBarInset
            topInset: homeBody.topSafe
            onModeMenuRequested: function(anchor) { modePopup.openFor(anchor) }
            onAppTapped: function(name) { appSheetView.openFor(name) }
            onOpenLibrary: librarySheet.show()
        }
    }

    Component {
        id: desktopPanes
        Item {
            readonly property bool liveTrafficEditing: cards.liveFrame.editing
            function liveTrafficBack() { return cards.liveFrame.back() }

            Item {
                id: left
                width: homeBody.leftWidth
                anchors { top: parent.top; bottom: parent.bottom; left: parent.left }
                anchors.margins: 0

                // The header row, 44 high and 24 in from the sides, 14 under the window's top
                // safe area (what the title bar covers of the page): with both modes offered the mode label, a
                // drop-down; with one there is nothing to choose and the product's logo stands
                // there.
                Item {
                    id: header
                    anchors { top: parent.top; topMargin: homeBody.topSafe + 14; left: parent.left; right: parent.right; leftMargin: 24; rightMargin: 24 }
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

                // The cards (notice, live traffic, invite) scroll between the header and the
                // connect panel, their ends fading out.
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
                        }
                    }
                }

                Column {
                    id: connectPanel
                    objectName: "connectPanel"
                    // At most 560 wide and centred, 24 in from the sides, 22 above the bottom.
                    width: Math.min(560, parent.width - 48)
                    anchors { horizontalCenter: parent.horizontalCenter; bottom: parent.bottom; bottomMargin: 22 }
                    spacing: 10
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

            // The mode panel, in the home's popover panel, from 10 under the top safe area (clear
            // of the title bar and its window buttons), under the mode's title when it has one
            // (the safe mode's, or the overseas regions' when they are the fast mode's only
            // page): the safe mode's regions, 12 below the title; in the fast mode the phone
            // sheet's pager, the overseas regions under their route hint and the user's
            // applications, with tabs when both are offered.
            HomePopoverPanel {
                id: modePanel
                objectName: "rightPane"
                anchors { top: parent.top; bottom: parent.bottom; left: left.right; right: parent.right; margins: 10 }
                anchors.topMargin: homeBody.topSafe + 10
                anchors.leftMargin: -10
                readonly property string paneTitle: shell.revision < 0 ? "" : regionSelector.title
                readonly property bool safe: homeSheet.globalBody
                header: paneTitle !== "" ? paneHeader : null
                body: safe ? safePanel : fastPanel
                Component {
                    id: safePanel
                    Item {
                        RegionSelector { anchors { fill: parent; topMargin: 12 } }
                    }
                }
                Component {
                    id: fastPanel
                    LaneTabs {
                        inSheet: false
                        sideInset: 16
                        onAppTapped: function(name) { appSheetView.openFor(name) }
                        onOpenLibrary: librarySheet.show()
                    }
                }
                Component {
                    id: paneHeader
                    Item {
                        height: 16 + paneTitle.implicitHeight + (modePanel.safe ? 0 : 16)
                        KitText {
                            id: paneTitle
                            objectName: "locationTitle"
                            y: 16
                            anchors { left: parent.left; right: parent.right; leftMargin: 16; rightMargin: 16 }
                            text: modePanel.paneTitle
                            textStyle: KitStyles.rowTitle
                        }
                    }
                }
            }
        }
    }

    Component {
        id: sheetBody
        Item {
            readonly property bool liveTrafficEditing: cards.liveFrame.editing
            function liveTrafficBack() { return cards.liveFrame.back() }

            // The mode header: the current mode's glass label at the top left, 8 under the top safe
            // area (what a narrow desktop window's title bar covers of the page); with both modes
            // offered a tap opens the mode pop-up under it.
            Item {
                id: header
                anchors { top: parent.top; topMargin: homeBody.topSafe + 8; left: parent.left; right: parent.right; leftMargin: 20; rightMargin: 20 }
                height: modeLabel.height
                HomeModeLabel {
                    id: modeLabel
                    anchors.left: parent.left
                    expandable: homePage.safeOffered && homePage.fastOffered
                    onMenuRequested: function(anchor) { modePopup.openFor(anchor) }
                }
            }
            // The cards (notice, live traffic, invite) scroll between the header and the mode dock, at
            // most 560 wide, their top edge fading out: however many cards show, none runs under the dock
            // or the power switch. The route is the sheet's to say (the line above its quick strip).
            EdgeFadeMask {
                objectName: "homeCardsArea"
                anchors { top: header.bottom; topMargin: 14; bottom: dock.top; bottomMargin: 12; left: parent.left; right: parent.right }
                startFade: cardsFlick.contentY > 0 ? 52 : 0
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
                        collapse: homeSheet.open
                        width: Math.min(560, cardsFlick.width - 40)
                        x: (cardsFlick.width - width) / 2
                        spacing: 14
                    }
                }
            }

            // The mode dock: the safe tile, the connection tile and the fast tile, centred at 20, 50 and
            // 80 % of its width (the mode tiles swap sides with right-to-left text; moves take 200 ms),
            // each 30 % wide. It stands 12 above the collapsed sheet, risen with it, and folds while
            // the sheet rises above its middle stop (the sheet's reveal): the switch shrinks, the
            // captions flatten and fade, the tiles sink by a twentieth of their height. A tap beside
            // the tiles flips their captions between the modes and their regions.
            Item {
                id: dock
                objectName: "modeDock"
                readonly property real collapse: homeSheet.reveal
                readonly property var geo: homePage.dockGeometry(collapse)
                readonly property var centres: homePage.dockCentres(dock.LayoutMirroring.enabled)
                readonly property real tileWidth: width * 0.3
                // Moves animate once the dock has its first width; its first placement does not.
                property bool placed: false
                onWidthChanged: if (width > 0 && !placed) Qt.callLater(function() { dock.placed = true })
                anchors { bottom: parent.bottom; bottomMargin: homeSheet.minHeight + homeSheet.backgroundLift + 12; left: parent.left; right: parent.right }
                height: geo.height
                MouseArea {
                    objectName: "modeDockBackground"
                    anchors.fill: parent
                    onClicked: homePage.toggleRegionLabels()
                }
                SafeModeTile {
                    objectName: "safeModeTile"
                    visible: homePage.safeOffered
                    label: shell.revision < 0 ? "" : homePage.dockSafeLabel
                    geometry: dock.geo
                    width: dock.tileWidth
                    x: dock.width * dock.centres.safe - width / 2
                    // The icon areas stand level with the power switch's centre.
                    y: (dock.geo.switchDiameter - dock.geo.iconArea) / 2 + dock.geo.drop * height
                    Behavior on x { enabled: dock.placed; NumberAnimation { duration: 200 } }
                }
                ConnectionStatusCard {
                    id: connectionTile
                    objectName: "connectionTile"
                    width: dock.tileWidth
                    geometry: dock.geo
                    x: dock.width * dock.centres.connection - width / 2
                    y: dock.geo.drop * height
                    Behavior on x { enabled: dock.placed; NumberAnimation { duration: 200 } }
                }
                FastModeTile {
                    objectName: "fastModeTile"
                    visible: homePage.fastOffered
                    label: shell.revision < 0 ? "" : homePage.dockFastLabel
                    geometry: dock.geo
                    width: dock.tileWidth
                    x: dock.width * dock.centres.fast - width / 2
                    y: (dock.geo.switchDiameter - dock.geo.iconArea) / 2 + dock.geo.drop * height
                    Behavior on x { enabled: dock.placed; NumberAnimation { duration: 200 } }
                }
            }

            HomeSheet {
                anchors.fill: parent
                bottomInset: homeBody.tabBarInset
                onOpenLibrary: librarySheet.show()
                onAppTapped: function(name) { appSheetView.openFor(name) }
            }
        }
    }

    // Back on the home: the live-traffic card's edit mode first, then the raised sheet.
    HomeBackGuard {
        bodyBackAction: arrangement.liveTrafficEditing
        onBodyBack: arrangement.item.liveTrafficBack()
    }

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

    // The application-library onboarding, off the desktop's two panes: the check opens the
    // library over the settled home and waits while a sheet, dialog or toast stands over it.
    Connections {
        target: homePage
        enabled: !homeBody.desktopSide
        function onOnboardingRequested() { homeBody.onboardingOpen = true; librarySheet.show() }
    }
    property bool onboardingOpen: false
    Connections {
        target: homeSheet
        enabled: !homeBody.desktopSide
        function onOnboardingCheckRequested(refresh) { homePage.scheduleOnboarding(refresh) }
    }
    // A search request (the search shortcut) is for the region selector: the lane pager (in the
    // sheet, or in the landscape or desktop right pane) goes back to the regions tab and a
    // lowered sheet rises, and the request is made again once the selector's field is shown, so
    // that the field takes the focus.
    // The last request handled: a plain value set at the start, which the handler below compares
    // with the new count.
    property int seenSearchRequest: -1
    Connections {
        target: homeStates
        function onHomeUiChanged() {
            if (homeStates.searchRequest === homeBody.seenSearchRequest) return
            homeBody.seenSearchRequest = homeStates.searchRequest
            homeBody.showSearch()
        }
    }
    function showSearch() {
        let switched = false
        if (!homeSheet.globalBody && homeSheet.showTabs && homeSheet.effectivePage === 1) {
            homeSheet.pageChanged(0)
            switched = true
        }
        if (sheetLayout && !homeSheet.raised()) homeSheet.expand()
        else if (!switched) return
        searchRepeat.restart()
    }
    Timer {
        id: searchRepeat
        interval: 350
        onTriggered: {
            if (!homeBody.visible) return
            // A sheet still on its way up drops the keyboard focus when it arrives (a slow
            // machine's frames can make it later than this timer): ask again once it stands.
            if (homeBody.sheetLayout && homeSheet.moving()) { restart(); return }
            if (!homeBody.sheetLayout || homeSheet.raised()) homeStates.requestSearch()
        }
    }
    Connections {
        target: appLibrary
        function onChanged() { homePage.catalogChanged() }
    }
    Connections {
        target: homeBody.Overlay.overlay
        enabled: !homeBody.desktopSide
        function onChildrenChanged() { Qt.callLater(homeBody.countOverlays) }
    }
    function countOverlays() {
        const o = homeBody.Overlay.overlay
        let n = 0
        if (o) for (let i = 0; i < o.children.length; ++i) if (o.children[i].visible) ++n
        homePage.setOverlayCount(n)
    }

    AdaptiveSheet {
        id: librarySheet
        objectName: "librarySheet"
        desktopSidebarHidden: homeBody.desktopSide && shell.sidebarHidden
        onClosedWith: if (homeBody.onboardingOpen) { homeBody.onboardingOpen = false; homePage.onboardingClosed() }
        onOpened: appLibrary.opened()
        content: Component {
            AppLibrarySheet { onCloseRequested: librarySheet.closeWith(undefined) }
        }
    }

    ModePopup { id: modePopup; panelStyle: homeBody.desktopSide ? "opaque" : "floating" }
    // For the tests: whether the mode pop-up is open.
    PlainText { objectName: "modePopupState"; text: modePopup.visible ? "open" : "closed"; opacity: 0; width: 1; height: 1 }

    NodeSheet {}
}
