import QtQuick
import Tavo.Kit 1.0
import "../kit"
import ".."

// The region list of the lane in use: the search header, the slow-link banner, Auto and
// Direct first, the favourites, then every region A-Z with its latency figure, and the
// alphabetical index at the right edge. Every row has the fixed height the model gives it,
// so that the index and the scroll to the selected row land where they should.
Item {
    id: root
    readonly property real indexWidth: 28
    // The list it shows: the home's lane ("regionSelector") or an application's own
    // ("appRouteSelector"), whose rows are named with their own prefix.
    property var selector: regionSelector
    property string rowPrefix: "regionRow_"
    property string titlePrefix: "regionTitle_"
    property string markPrefix: "regionMark_"
    // The scrolling list, for what stands above it (the route hint shrinks with its scroll).
    readonly property alias regionList: list
    Component.onCompleted: root.selector.attachPanel()
    Component.onDestruction: root.selector.detachPanel()

    // "view_details" of a region row: the region's node panel for a signed-in user, the sign-in
    // page otherwise.
    function openDetails(code) {
        // The node panels belong to the home's lanes.
        if (root.selector.lane === "app") return
        if (typeof account === "undefined" || !account.signedIn) { shell.go("/login"); return }
        if (typeof regionNodeSheet !== "undefined") regionNodeSheet.openFor(code)
    }

    function centreSelected() {
        const off = root.selector.selectedOffset()
        if (off < 0) return
        const max = Math.max(0, list.contentHeight - list.height)
        list.contentY = list.originY + Math.max(0, Math.min(max, off + 30 - list.height / 2))
    }

    Connections {
        target: root.selector
        function onFocusSearch() { search.inputItem.forceActiveFocus() }
        function onScrollToSelected() { Qt.callLater(root.centreSelected) }
        function onNodesRequested(code) { root.openDetails(code) }
        function onStateChanged() { if (root.selector.query === "" && search.text !== "") search.text = "" }
    }

    SelectorSearchHeader {
        id: search
        objectName: "regionSearch"
        width: parent.width
        // Linux keyboards: the search shortcut is Ctrl+K (desktop layout only).
        shortcutHint: shell.layout === "desktop" ? "Ctrl K" : ""
        onSearchChanged: function(t) { root.selector.query = t }
        onSearchFocusChanged: function(f) { root.selector.searchFocused = f }
        Component.onCompleted: inputItem.objectName = "regionSearchInput"
    }

    // Shown instead of the rows while the field is focused and empty.
    PlainText {
        objectName: "searchHint"
        visible: root.selector.searchHint
        anchors { top: search.bottom; left: parent.left; right: parent.right; margins: 24 }
        horizontalAlignment: Text.AlignHCenter
        color: Theme.secondaryText
        font.pixelSize: 14
        text: shell.revision < 0 ? "" : shell.tr("search_location_hint")
    }

    Column {
        objectName: "noResults"
        visible: root.selector.noResults
        anchors { top: search.bottom; left: parent.left; right: parent.right; margins: 24 }
        spacing: 6
        PlainText {
            objectName: "noResultsTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 15; font.weight: Font.DemiBold
            text: shell.revision < 0 ? "" : shell.tr("no_search_results").replace("{keyword}", root.selector.query)
        }
        PlainText {
            objectName: "noResultsHint"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            color: Theme.secondaryText
            font.pixelSize: 13
            text: shell.revision < 0 ? "" : shell.tr("try_different_keyword")
        }
    }

    ListView {
        id: list
        objectName: "regionList"
        anchors { top: search.bottom; left: parent.left; right: parent.right; bottom: parent.bottom }
        clip: true
        model: root.selector
        boundsBehavior: Flickable.StopAtBounds
        header: Item {
            width: list.width
            height: root.selector.contentBase
            Rectangle {
                objectName: "slowLinkBanner"
                visible: root.selector.bannerKey !== ""
                anchors.left: parent.left; anchors.leftMargin: 16; y: 4
                width: parent.width - 32 - root.indexWidth
                height: 35
                radius: 10
                color: Qt.rgba(1, 0.8, 0, 0.12)
                PlainText {
                    objectName: "slowLinkText"
                    anchors { fill: parent; leftMargin: 12; rightMargin: 12 }
                    verticalAlignment: Text.AlignVCenter
                    color: Qt.rgba(1, 0.8, 0, 1)
                    font.pixelSize: 12
                    elide: Text.ElideRight
                    wrapMode: Text.NoWrap
                    text: root.selector.bannerKey === "" || shell.revision < 0 ? "" : shell.tr(root.selector.bannerKey)
                }
            }
        }
        delegate: Item {
            id: row
            required property string kind
            required property string title
            required property string titleRest
            required property string subtitle
            required property string code
            required property bool favorite
            required property bool selected
            required property real extent
            required property bool isFirst
            required property bool isLast
            required property string figureKind
            required property string figureText
            required property bool amber
            required property string flag
            required property string probeStatus
            required property real latencyMs
            // The current row is marked green while connected and white otherwise.
            readonly property bool connectedMark: typeof homePage !== "undefined" && root.selector.rowShowsConnected(selected, homePage.status)
            objectName: kind === "header" ? "regionHeader" : root.rowPrefix + code
            width: list.width
            height: extent

            PlainText {
                objectName: "regionHeaderTitle"
                visible: row.kind === "header"
                anchors { left: parent.left; leftMargin: 32; bottom: parent.bottom; bottomMargin: 8 }
                color: Theme.secondaryText
                font.pixelSize: 13
                text: row.title
            }

            // Each entry is one row of its section's rounded group.
            GroupedRow {
                visible: row.kind !== "header"
                // Anchored, so the index's room is kept on its side in either reading direction.
                anchors.left: parent.left
                width: parent.width - root.indexWidth
                isFirst: row.isFirst
                isLast: row.isLast
                Item {
                    id: surface
                    width: parent.width
                    height: row.isLast ? row.extent : row.extent - 0.5

                    IconTile {
                        visible: row.kind === "auto" || row.kind === "direct"
                        anchors { left: parent.left; leftMargin: 16; verticalCenter: parent.verticalCenter }
                        icon: row.kind === "auto" ? "\u26A1" : "\u21C4"
                        tone: row.kind === "auto" ? "green" : "neutral"
                    }
                    CountryFlag {
                        visible: row.kind === "region"
                        anchors { left: parent.left; leftMargin: 16; verticalCenter: parent.verticalCenter }
                        width: 32; height: 24; radius: 4
                        code: row.flag
                        fallback: Component { PlainText { text: "\uD83C\uDF10"; font: Kit.glyphFont(text, 18) } }
                    }
                    Column {
                        anchors { left: parent.left; leftMargin: 64; right: trailing.left; rightMargin: 8; verticalCenter: parent.verticalCenter }
                        spacing: 2
                        // A mode row's name up to its first "・" as the title, the rest in grey.
                        Row {
                            width: parent.width
                            PlainText {
                                id: titleText
                                objectName: root.titlePrefix + row.code
                                width: Math.min(implicitWidth, parent.width)
                                font.pixelSize: 16
                                font.weight: row.selected ? Font.DemiBold : Font.Normal
                                color: row.connectedMark ? Theme.accent : "white"
                                elide: Text.ElideRight; wrapMode: Text.NoWrap
                                text: row.title
                            }
                            PlainText {
                                objectName: "regionTitleRest_" + row.code
                                visible: row.titleRest !== ""
                                width: Math.max(0, parent.width - titleText.width)
                                font.pixelSize: 16
                                color: Theme.secondaryText
                                elide: Text.ElideRight; wrapMode: Text.NoWrap
                                text: "\u30FB" + row.titleRest
                            }
                        }
                        PlainText {
                            visible: row.subtitle !== ""
                            width: parent.width
                            font.pixelSize: 12
                            color: row.kind === "region" ? Theme.accent : Theme.secondaryText
                            elide: Text.ElideRight; wrapMode: Text.NoWrap
                            text: row.subtitle
                        }
                    }
                    Row {
                        id: trailing
                        anchors { right: parent.right; rightMargin: 12; verticalCenter: parent.verticalCenter }
                        spacing: 10
                        // The latency figure: a spinner while measuring, the milliseconds, or the timeout.
                        SpeedStateText {
                            key: row.code
                            kind: row.figureKind
                            text: row.figureText
                            amber: row.amber
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        PlainText {
                            objectName: "regionStar_" + row.code
                            visible: row.kind === "region"
                            anchors.verticalCenter: parent.verticalCenter
                            font.pixelSize: 18
                            color: row.favorite ? Qt.rgba(1, 0.8, 0, 1) : Theme.tertiaryText
                            text: row.favorite ? "\u2605" : "\u2606"
                            // Taller and wider than the glyph, but clear of the row's card on its
                            // left and of the details button on its right.
                            MouseArea {
                                anchors.fill: parent
                                anchors.topMargin: -8; anchors.bottomMargin: -8; anchors.rightMargin: -4
                                onClicked: root.selector.toggleFavorite(row.code)
                            }
                        }
                        CheckBadge {
                            objectName: root.markPrefix + row.code
                            visible: row.selected
                            width: 20; height: 20; radius: 10
                            anchors.verticalCenter: parent.verticalCenter
                            color: row.connectedMark ? Theme.accent : "white"
                        }
                        // "view_details": the region's latency dots in a small circle; it opens the
                        // region's nodes for a signed-in user and the sign-in page otherwise. An
                        // application's list has no node panels, so none shows there.
                        Rectangle {
                            objectName: "regionDetails_" + row.code
                            visible: row.kind === "region" && root.selector.lane !== "app"
                            width: 30; height: 30; radius: 15
                            anchors.verticalCenter: parent.verticalCenter
                            color: detailsArea.containsMouse ? Theme.fill : Qt.rgba(1, 1, 1, 0.08)
                            Accessible.role: Accessible.Button
                            Accessible.name: shell.revision < 0 ? "" : shell.tr("view_details")
                            LatencyDots {
                                objectName: "regionDots_" + row.code
                                anchors.centerIn: parent
                                scale: 0.75
                                status: row.probeStatus
                                latency: row.latencyMs
                            }
                            MouseArea {
                                id: detailsArea
                                anchors.fill: parent
                                anchors.margins: -6
                                anchors.leftMargin: -5
                                hoverEnabled: true
                                cursorShape: Qt.PointingHandCursor
                                onClicked: root.openDetails(row.code)
                            }
                        }
                    }
                    FocusCard {
                        objectName: "regionCard_" + row.code
                        anchors { left: parent.left; top: parent.top; bottom: parent.bottom; right: trailing.left }
                        radius: 0
                        // A tap on the region in use opens its nodes; any other row is picked.
                        onTapped: {
                            if (row.kind === "region" && row.selected && root.selector.lane !== "app" && typeof regionNodeSheet !== "undefined"
                                    && regionNodeSheet.openFor(row.code))
                                return
                            root.selector.select(row.code)
                        }
                    }
                }
            }
        }
    }

    // The alphabetical index: 60 below the list's top to 12 above its bottom.
    Item {
        id: strip
        objectName: "regionIndex"
        readonly property real cell: (root.selector.indexLabels.length, root.selector.indexCellHeight(height))
        visible: root.selector.indexLabels.length > 0 && list.visible
        anchors { right: parent.right; top: parent.top; topMargin: 60; bottom: parent.bottom; bottomMargin: 12 }
        width: root.indexWidth
        Column {
            anchors.verticalCenter: parent.verticalCenter
            anchors.right: parent.right
            Repeater {
                model: root.selector.indexLabels
                delegate: Item {
                    required property string modelData
                    width: strip.width; height: strip.cell
                    PlainText {
                        anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                        width: 16
                        horizontalAlignment: Text.AlignHCenter
                        font.pixelSize: 11; font.weight: Font.DemiBold
                        color: root.selector.indexCurrent === modelData ? Theme.accent : Theme.secondaryText
                        text: modelData
                    }
                }
            }
        }
        MouseArea {
            id: touch
            readonly property real firstCell: (strip.height - strip.cell * root.selector.indexLabels.length) / 2
            anchors.fill: parent
            function jump(y) {
                const off = root.selector.indexSelectAt(y - firstCell, strip.cell, 0, Math.max(0, list.contentHeight - list.height))
                if (off >= 0) list.contentY = list.originY + off
            }
            onPressed: function(m) { jump(m.y) }
            onPositionChanged: function(m) { if (pressed) jump(m.y) }
            onReleased: root.selector.indexRelease()
            onCanceled: root.selector.indexRelease()
        }
        Rectangle {
            objectName: "regionIndexBubble"
            visible: root.selector.indexCurrent !== ""
            width: 56; height: 56; radius: 12
            color: Qt.rgba(0.227, 0.227, 0.235, 1)
            x: strip.width - 44 - width
            y: (root.selector.indexCurrent, touch.firstCell + Math.max(0, root.selector.indexBubbleTop(strip.cell)))
            PlainText { anchors.centerIn: parent; color: "white"; font.pixelSize: 32; font.weight: Font.DemiBold; text: root.selector.indexCurrent }
        }
    }
}
