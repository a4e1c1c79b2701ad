import QtQuick
import QtQuick.Window
import ".."
import "../kit"
import "../account/tv"

// The TV region page of a lane ("/node_select"): filters on the left (search, favourites, all)
// and the lane's cards on the right, three per row, each region with its latency. OK picks a
// card; OK on the selected region, or holding OK on a region, opens its servers. A pick that
// took, and the back control, leave the page once.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "TvRegionListPage"
    color: "black"
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    readonly property var cards: tvLanes.pageCards
    readonly property string lane: tvLanes.pageLane
    readonly property bool searching: tvLanes.pageFilter === "search"
    readonly property real cardWidth: (grid.width - 24 - 34) / 3
    property string focusedCode: ""

    Component.onCompleted: { tvLanes.pageShown(); Qt.callLater(page.focusCurrent) }
    Component.onDestruction: tvLanes.pageHidden()
    function cardAt(i) { return cardList.itemAt(i) }
    // The card of the lane's selection, else the first card, else "All".
    function focusCurrent() {
        if (regionPanel.visible) return
        for (let i = 0; i < cardList.count; ++i)
            if (page.cards[i] && page.cards[i].selected && cardAt(i)) { cardAt(i).forceActiveFocus(); return }
        if (cardAt(0)) cardAt(0).forceActiveFocus(); else allButton.forceActiveFocus()
    }
    function back() {
        if (shell.page !== page.pageName) return
        tvLanes.leavePage()
    }
    Keys.onBackPressed: page.back()
    Keys.onEscapePressed: page.back()
    TvFocusKeeper {
        anchors.fill: parent
        pageShown: !regionPanel.visible && shell.page === page.pageName
        fallbackTarget: cardList.count > 0 ? page.cardAt(0) : allButton
    }

    // Laid out in the TV page frame's 960-wide design, panels included.
    Item {
        anchors.fill: parent
        Item {
            anchors.fill: parent
            anchors.margins: 48
            enabled: !regionPanel.visible
            TvPageHeader {
                id: header
                width: parent.width
                backLabel: page.t(page.lane === "global" ? "home_safe_mode" : "home_fast_mode")
                title: page.lane === "app" ? page.t("home_app_routes_title", { app: tvLanes.pageApp })
                     : page.lane === "foreign" ? page.t("tv_international_location") : page.t("tv_all_requests_location")
                subtitle: page.lane === "foreign" ? page.t("home_international_hint_location") : ""
                onBack: page.back()
            }
            Column {
                id: filters
                anchors.left: parent.left
                anchors.top: header.bottom; anchors.topMargin: 32
                width: 150
                spacing: 10
                TvTab {
                    id: searchButton
                    objectName: "tvFilterSearch"
                    visible: !page.searching
                    label: page.t("tv_search"); icon: "\u2315"
                    KeyNavigation.down: favButton.visible ? favButton : allButton
                    Keys.onRightPressed: function(e) { if (page.cardAt(0)) page.cardAt(0).forceActiveFocus(); e.accepted = true }
                    onActivated: { tvLanes.setPageFilter("search"); Qt.callLater(searchField.takeFocus) }
                }
                // The search field, focused at once: the arrows leave it down to the filters
                // below and right to the first card, up to nothing.
                TvTextField {
                    id: searchField
                    objectName: "tvFilterSearchField"
                    inputName: "tvFilterSearchInput"
                    visible: page.searching
                    width: 150
                    hint: page.t("countries_hint")
                    text: tvLanes.pageQuery
                    onEdited: function(text) { tvLanes.pageQuery = text }
                    navigate: function(key) {
                        if (key === Qt.Key_Down) return favButton.visible ? favButton : allButton
                        if (key === Qt.Key_Right) return page.cardAt(0)
                        return null
                    }
                    onSubmitted: if (page.cardAt(0)) page.cardAt(0).forceActiveFocus()
                }
                Rectangle { width: 150; height: 1; color: Theme.darkGrey }
                TvTab {
                    id: favButton
                    objectName: "tvFilterFavorites"
                    visible: page.lane !== "app"
                    label: page.t("home_region_favorite"); icon: "\u2605"
                    selected: tvLanes.pageFilter === "favorites"
                    KeyNavigation.up: page.searching ? searchField.inputItem : searchButton
                    KeyNavigation.down: allButton
                    Keys.onRightPressed: function(e) { if (page.cardAt(0)) page.cardAt(0).forceActiveFocus(); e.accepted = true }
                    onActivated: tvLanes.setPageFilter("favorites")
                }
                TvTab {
                    id: allButton
                    objectName: "tvFilterAll"
                    label: page.t("tv_filter_all")
                    selected: tvLanes.pageFilter === "all"
                    KeyNavigation.up: favButton.visible ? favButton : (page.searching ? searchField.inputItem : searchButton)
                    Keys.onRightPressed: function(e) { if (page.cardAt(0)) page.cardAt(0).forceActiveFocus(); e.accepted = true }
                    onActivated: tvLanes.setPageFilter("all")
                }
            }
            PlainText {
                objectName: "tvRegionPageEmpty"
                visible: page.cards.length === 0
                anchors.top: header.bottom; anchors.topMargin: 40
                anchors.left: filters.right; anchors.leftMargin: 48
                text: tvLanes.pageEmptyText
                color: Theme.lightGrey; font.pixelSize: 18
            }
            Flickable {
                id: grid
                objectName: "tvRegionGrid"
                visible: page.cards.length > 0
                anchors.top: header.bottom; anchors.topMargin: 20
                anchors.left: filters.right; anchors.leftMargin: 36
                anchors.right: parent.right; anchors.bottom: parent.bottom
                contentHeight: flow.height + 26
                clip: true
                // Rows stand far enough apart for the focused card's hint under it. The grid is as
                // wide as its cards and the room they leave lies on its right in either reading
                // direction, above it 14: the check badge standing out of a focused card's top
                // right corner stays whole in the right-hand column (the first one in right to
                // left) and the top row.
                Grid {
                    id: flow
                    x: 12; y: 14
                    columns: 3
                    columnSpacing: 14
                    rowSpacing: 34
                    Repeater {
                        id: cardList
                        // A count: the cards stay (and keep the focus) while their figures change.
                        model: page.cards.length
                        TvCard {
                            id: card
                            readonly property var cd: page.cards[index] || ({})
                            objectName: "tvRegionCard_" + cd.code
                            width: page.cardWidth
                            height: 80
                            checked: cd.selected
                            holdable: cd.kind === "region" && page.lane !== "app"
                            scrollIntoView: true
                            padding: 12
                            Row {
                                spacing: 12
                                Item {
                                    width: 40; height: 30
                                    anchors.verticalCenter: parent.verticalCenter
                                    CountryFlag { anchors.fill: parent; visible: cd.kind === "region"; code: cd.code; radius: 4 }
                                    PlainText { anchors.centerIn: parent; visible: cd.kind !== "region"; text: cd.kind === "auto" ? "\u26A1" : "\u2442"; color: cd.kind === "auto" ? Theme.accent : Theme.lightGrey; font.pixelSize: 22 }
                                }
                                Column {
                                    anchors.verticalCenter: parent.verticalCenter
                                    spacing: 4
                                    PlainText {
                                        objectName: "tvRegionCardTitle_" + cd.code
                                        width: page.cardWidth - 100
                                        text: cd.title + (cd.favorite ? " \u2605" : "")
                                        color: "white"; font.pixelSize: 16; maximumLineCount: 1; elide: Text.ElideRight
                                    }
                                    LatencyLabel {
                                        objectName: "tvRegionLatency_" + cd.code
                                        anchors.left: parent.left
                                        visible: cd.kind === "region"
                                        status: cd.status
                                        latency: cd.latencyMs === undefined || cd.latencyMs === null ? undefined : cd.latencyMs
                                        focused: card.focused
                                    }
                                }
                            }
                            PlainText {
                                objectName: "tvRegionCardHint"
                                visible: card.focused && cd.hint !== ""
                                anchors.bottom: parent.bottom; anchors.bottomMargin: -26
                                anchors.horizontalCenter: parent.horizontalCenter
                                text: cd.hint; color: Theme.lightGrey; font.pixelSize: 12
                            }
                            onActiveFocusChanged: if (activeFocus) page.focusedCode = cd.code; else if (page.focusedCode === cd.code) page.focusedCode = ""
                            Keys.onLeftPressed: function(e) { if (index % 3 === 0) allButton.forceActiveFocus(); else page.cardAt(index - 1).forceActiveFocus(); e.accepted = true }
                            Keys.onRightPressed: function(e) { if (index % 3 !== 2 && page.cardAt(index + 1)) page.cardAt(index + 1).forceActiveFocus(); e.accepted = true }
                            Keys.onUpPressed: function(e) { if (index >= 3) page.cardAt(index - 3).forceActiveFocus(); e.accepted = true }
                            Keys.onDownPressed: function(e) { const n = page.cardAt(Math.min(index + 3, cardList.count - 1)); if (n && Math.floor(index / 3) < Math.floor((cardList.count - 1) / 3)) n.forceActiveFocus(); e.accepted = true }
                            onActivated: tvLanes.pickCard(cd.code)
                            onHeld: tvLanes.holdCard(cd.code)
                        }
                    }
                }
            }
        }

        TvRegionPanel {
            id: regionPanel
            anchors.fill: parent
            onClosed: function(result) { tvLanes.detailClosed(result); Qt.callLater(page.focusCurrent) }
        }
    }
    Connections {
        target: tvLanes
        function onDetailRequested(code, lane) { if (shell.page === page.pageName) regionPanel.open(code, lane) }
    }
}
