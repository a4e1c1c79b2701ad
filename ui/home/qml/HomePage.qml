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

// The home of the phone layout: the header, the cards (notice, live traffic, invite), the
// mode dock (the safe tile, the connection tile with the power switch and its status line, the
// fast tile) and, over the bottom, the draggable home sheet with the quick strip, the regions
// and the user's applications. The background rises with the sheet up to its middle stop.
PageBase {
    id: page
    // A landscape tablet or a split window shows the two panes instead of the sheet.
    readonly property string appLayout: Kit.appLayout(shell.layout, Window.window ? Window.window.width : width,
                                                      Window.window ? Window.window.height : height)
    readonly property bool landscape: appLayout === "tabletLandscape" || appLayout === "splitLandscape"
    // The top safe area: the part of the desktop window's title bar (44 high) that reaches over
    // the page (the shell starts some pages below it). Read again as the page's size changes.
    readonly property real topSafe: {
        if (shell.layout !== "desktop" || !Window.window) return 0
        void(Window.window.width); void(Window.window.height); void(width); void(height)
        return Math.max(0, 44 - mapToItem(null, 0, 0).y)
    }
    Component.onCompleted: { homePage.setFirstAnimationDone(firstAnimationDone); homePage.attachPage() }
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
            grabPermissions: PointerHandler.ApprovesTakeOverByAnything
            onActiveChanged: if (active) homeSheet.pagePointerDown()
        }
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.accent
        opacity: homePage.backdropLevel * 0.25
        Behavior on opacity { NumberAnimation { duration: 400 } }
    }
    // The field of glowing dots: they fade and are reborn while connected, a few twinkle.
    HomeBackdrop {
        id: dotField
        objectName: "homeBackdrop"
        anchors.fill: parent
        level: homePage.backdropLevel
        battery: homeStates.battery
    }
    HomeFireworks { anchors.fill: parent }

    // The mode header: the current mode's glass label at the top left, 8 under the top safe
    // area (what a narrow desktop window's title bar covers of the page); with both modes
    // offered a tap opens the mode pop-up under it.
    Item {
        id: header
        visible: !page.landscape
        anchors { top: parent.top; topMargin: page.topSafe + 8; left: parent.left; right: parent.right; leftMargin: 20; rightMargin: 20 }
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
        visible: !page.landscape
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

    // The tab bar floats over the page's bottom (62 high, 16 above the edge): the sheet takes it
    // as its bottom inset, and the dock stands 12 above the collapsed sheet, risen with it.
    readonly property real tabBarInset: 62 + 16

    // The mode dock: the safe tile, the connection tile and the fast tile, centred at 20, 50 and
    // 80 % of its width (the mode tiles swap sides with right-to-left text; moves take 200 ms),
    // each 30 % wide. It folds while the sheet rises above its middle stop (the sheet's reveal):
    // the switch shrinks, the captions flatten and fade, the tiles sink by a twentieth of their
    // height. A tap beside the tiles flips their captions between the modes and their regions.
    Item {
        id: dock
        objectName: "modeDock"
        visible: !page.landscape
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

    Loader {
        anchors.fill: parent
        active: !page.landscape
        sourceComponent: HomeSheet {
            bottomInset: page.tabBarInset
            onOpenLibrary: librarySheet.show()
            onAppTapped: function(name) { appSheetView.openFor(name) }
        }
    }

    Loader {
        id: landscapeBody
        anchors.fill: parent
        active: page.landscape
        sourceComponent: HomeLandscapeBody {
            split: page.appLayout === "splitLandscape"
            bottomInset: page.tabBarInset
            onModeMenuRequested: function(anchor) { modePopup.openFor(anchor) }
        }
    }

    // Back on the home: the live-traffic card's edit mode first, then the raised sheet.
    HomeBackGuard {
        bodyBackAction: page.landscape ? (landscapeBody.item !== null && landscapeBody.item.liveTrafficEditing)
                                       : cards.liveFrame.editing
        onBodyBack: page.landscape ? landscapeBody.item.liveTrafficBack() : cards.liveFrame.back()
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

    // The application-library onboarding: the check opens the library over the settled home and
    // waits while a sheet, dialog or toast stands over it.
    Connections {
        target: homePage
        function onOnboardingRequested() { page.onboardingOpen = true; librarySheet.show() }
    }
    property bool onboardingOpen: false
    // The sheet's first-launch animation goes first; a landscape home has none.
    readonly property bool firstAnimationDone: page.landscape || homeSheet.firstAnimationDone
    onFirstAnimationDoneChanged: homePage.setFirstAnimationDone(firstAnimationDone)
    Connections {
        target: homeSheet
        function onOnboardingCheckRequested(refresh) { homePage.scheduleOnboarding(refresh) }
    }
    Connections {
        target: appLibrary
        function onChanged() { homePage.catalogChanged() }
    }
    Connections {
        target: page.Overlay.overlay
        function onChildrenChanged() { Qt.callLater(page.countOverlays) }
    }
    function countOverlays() {
        const o = page.Overlay.overlay
        let n = 0
        if (o) for (let i = 0; i < o.children.length; ++i) if (o.children[i].visible) ++n
        homePage.setOverlayCount(n)
    }

    AdaptiveSheet {
        id: librarySheet
        objectName: "librarySheet"
        onClosedWith: if (page.onboardingOpen) { page.onboardingOpen = false; homePage.onboardingClosed() }
        onOpened: appLibrary.opened()
        content: Component {
            AppLibrarySheet { onCloseRequested: librarySheet.closeWith(undefined) }
        }
    }

    ModePopup { id: modePopup; panelStyle: "floating" }
    // For the tests: whether the mode pop-up is open.
    PlainText { objectName: "modePopupState"; text: modePopup.visible ? "open" : "closed"; opacity: 0; width: 1; height: 1 }

    NodeSheet {}
}
