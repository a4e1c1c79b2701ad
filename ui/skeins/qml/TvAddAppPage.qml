import QtQuick
import ".."
import "../kit"
import "../account/tv"

// The TV add page: the catalogue's applications not yet in the user's list, five cards per
// row, filtered by the search field; one add per press. Cards added on this visit stay, marked
// added.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "TvAddAppPage"
    color: "black"
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    readonly property var results: tvApps.addResults
    readonly property string area: tvApps.addArea
    property bool searchOpen: false
    property string focusName: ""
    readonly property real cardWidth: (grid.width - 24 - 6 - 56) / 5

    function cardAt(i) { return cards.itemAt(i) }
    function cardNamed(name) {
        for (let i = 0; i < cards.count; ++i) if (cards.itemAt(i) && cards.itemAt(i).appName === name) return cards.itemAt(i)
        return null
    }
    function focusFirst() {
        if (page.results.length > 0 && cardAt(0)) cardAt(0).forceActiveFocus()
        else if (!page.searchOpen) searchButton.forceActiveFocus()
        else searchField.forceActiveFocus()
    }
    function back() {
        if (shell.page !== page.pageName) return
        tvApps.addPageBack()
    }
    Keys.onBackPressed: page.back()
    Keys.onEscapePressed: page.back()
    Component.onCompleted: { tvApps.addPageShown(); Qt.callLater(page.focusFirst) }
    Component.onDestruction: tvApps.addPageHidden()
    Timer {
        id: recover
        interval: 0
        onTriggered: if (!page.Window.activeFocusItem || page.Window.activeFocusItem === page) page.focusFirst()
    }
    Connections {
        target: page.Window.window
        function onActiveFocusItemChanged() { recover.restart() }
    }
    MouseArea { anchors.fill: parent; onClicked: page.focusFirst() }

    Item {
        anchors.fill: parent
        anchors.margins: 48
        TvPageHeader {
            id: header
            width: parent.width
            backLabel: page.t("my_apps_title")
            title: page.t("my_apps_title")
            onBack: page.back()
        }
        Item {
            id: bar
            anchors.top: header.bottom; anchors.topMargin: 24
            width: parent.width; height: 48
            PlainText {
                objectName: "tvAddTitle"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 300
                text: page.t("app_library_title"); font.pixelSize: 22; font.weight: Font.Medium; color: "white"
                maximumLineCount: 2; wrapMode: Text.Wrap; elide: Text.ElideRight
            }
            TavoButton {
                id: searchButton
                objectName: "tvAddSearch"
                visible: !page.searchOpen
                anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter
                width: Math.min(200, implicitWidth)
                leadingIcon: "\u2315"
                label: page.t("tv_search")
                Keys.onDownPressed: function(e) { if (page.cardAt(0)) page.cardAt(0).forceActiveFocus(); e.accepted = true }
                onActivated: {
                    page.searchOpen = true
                    Qt.callLater(function() { searchField.forceActiveFocus() })
                }
            }
            TvSearchField {
                id: searchField
                inputName: "tvAddSearchInput"
                visible: page.searchOpen
                anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter
                width: 260
                hint: page.t("app_library_search")
                text: tvApps.addQuery
                onEdited: function(text) { tvApps.addQuery = text }
                Keys.onDownPressed: function(e) { if (page.cardAt(0)) page.cardAt(0).forceActiveFocus(); e.accepted = true }
                onSubmitted: {
                    if (text.trim() === "") {
                        page.searchOpen = false
                        Qt.callLater(function() { searchButton.forceActiveFocus() })
                    } else if (page.results.length > 0) {
                        page.cardAt(0).forceActiveFocus()
                    }
                }
            }
        }
        SmallSpinner {
            objectName: "tvAddLoading"
            visible: page.area === "loading"
            anchors.top: bar.bottom; anchors.topMargin: 40
        }
        Column {
            visible: page.area === "failed"
            anchors.top: bar.bottom; anchors.topMargin: 40
            spacing: 16
            PlainText { objectName: "tvAddFailed"; text: page.t("app_library_load_failed"); font.pixelSize: 18; color: "white" }
            TavoButton {
                id: retryButton
                objectName: "tvAddRetry"
                label: page.t("retry")
                onActivated: tvApps.reloadCatalogueNow()
            }
        }
        PlainText {
            objectName: "tvAddEmpty"
            visible: page.area === "empty"
            anchors.top: bar.bottom; anchors.topMargin: 40
            text: tvApps.addQuery.trim() !== "" ? page.t("no_search_results", { keyword: tvApps.addQuery.trim() }) : page.t("my_apps_quick_empty")
            font.pixelSize: 18; color: Theme.lightGrey
        }
        Flickable {
            id: grid
            objectName: "tvAddGrid"
            visible: page.area === "grid"
            anchors.top: bar.bottom; anchors.topMargin: 24
            // 12 points of room on each side for the focused item's enlargement.
            anchors.left: parent.left; anchors.right: parent.right; anchors.bottom: parent.bottom
            anchors.leftMargin: -12; anchors.rightMargin: -12
            contentHeight: flow.height + 24
            clip: true
            Flow {
                id: flow
                x: 15; y: 12
                width: grid.width - 30
                spacing: 14
                Repeater {
                    id: cards
                    model: page.results
                    onModelChanged: Qt.callLater(function() {
                        const card = page.cardNamed(page.focusName)
                        if (card && !card.activeFocus) card.forceActiveFocus()
                    })
                    FocusPressable {
                        id: card
                        objectName: "tvAddCard_" + modelData.name
                        property string appName: modelData.name
                        readonly property string state: modelData.state
                        width: page.cardWidth
                        height: 150
                        scrollIntoView: true
                        onActiveFocusChanged: if (activeFocus) page.focusName = appName
                        Keys.onLeftPressed: function(e) { if (index % 5 !== 0) page.cardAt(index - 1).forceActiveFocus(); e.accepted = true }
                        Keys.onRightPressed: function(e) { if (index % 5 !== 4 && page.cardAt(index + 1)) page.cardAt(index + 1).forceActiveFocus(); e.accepted = true }
                        Keys.onDownPressed: function(e) { const n = page.cardAt(Math.min(index + 5, page.results.length - 1)); if (n && Math.floor(index / 5) < Math.floor((page.results.length - 1) / 5)) n.forceActiveFocus(); e.accepted = true }
                        Keys.onUpPressed: function(e) { if (index >= 5) page.cardAt(index - 5).forceActiveFocus(); else if (page.searchOpen) searchField.forceActiveFocus(); else searchButton.forceActiveFocus(); e.accepted = true }
                        onActivated: tvApps.add(appName)
                        Rectangle {
                            width: card.width; height: card.height
                            radius: 16
                            color: card.focused ? "#FF3A3A3C" : "#FF1C1C1E"
                            border.width: card.focused ? 2 : 0
                            border.color: "white"
                            AppIconTile {
                                x: 12; y: 12
                                source: modelData.iconUrl
                                name: modelData.name
                                size: 34
                            }
                            CheckBadge {
                                objectName: "tvAddBadge_" + modelData.name
                                visible: card.state === "added"
                                anchors.right: parent.right; anchors.top: parent.top; anchors.margins: 10
                            }
                            Column {
                                x: 12; width: parent.width - 24
                                anchors.bottom: parent.bottom; anchors.bottomMargin: 12
                                spacing: 6
                                PlainText {
                                    width: parent.width
                                    text: modelData.name; font.pixelSize: 14; font.weight: Font.Medium; color: "white"
                                    maximumLineCount: 2; wrapMode: Text.Wrap; elide: Text.ElideRight
                                }
                                PlainText {
                                    objectName: "tvAddState_" + modelData.name
                                    width: parent.width
                                    text: card.state === "added" ? page.t("app_library_added")
                                        : card.state === "adding" ? page.t("app_library_adding") : "+ " + page.t("app_library_add")
                                    font.pixelSize: 12
                                    color: card.state === "added" ? Theme.accent : Theme.secondaryText
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
