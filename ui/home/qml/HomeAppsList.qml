import QtQuick
import Tavo.Kit 1.0
import "../kit"
import "../skeins"
import ".."

// The apps page of the fast mode's two-page panel: the my-apps header, the paused note, and one
// row per application of the user's list with its route label.
ListView {
    id: list
    objectName: "homeSkeinsList"
    signal appTapped(string name)
    signal openLibrary()
    // In the phone's sheet a scroll of the list is the sheet's body scroll.
    property bool sheetScroll: true
    clip: true
    spacing: 6
    boundsBehavior: Flickable.StopAtBounds
    model: homeSheet.appRows
    onMovementStarted: if (sheetScroll) homeSheet.bodyScrollStart()
    onMovementEnded: if (sheetScroll) homeSheet.bodyScrollEnd()
    header: Column {
        width: list.width
        spacing: 8
        bottomPadding: 8
        MyAppsHeader {
            width: parent.width
            onOpenLibrary: list.openLibrary()
        }
        PlainText {
            objectName: "appsPausedNote"
            visible: homeSheet.pausedNote
            width: parent.width
            text: shell.revision < 0 ? "" : shell.tr("my_apps_paused")
            color: Theme.secondaryText
            font.pixelSize: 13
        }
    }
    footer: PlainText {
        visible: list.count > 0
        width: list.width
        topPadding: 10
        bottomPadding: 24
        text: shell.revision < 0 ? "" : shell.tr("home_apps_footer")
        color: Theme.secondaryText
        font.pixelSize: 12
    }
    delegate: Rectangle {
        objectName: "homeAppRow_" + modelData.name
        width: list.width
        height: 56
        radius: 12
        color: Theme.groupSurface
        AppIconTile { id: icon; anchors.left: parent.left; anchors.leftMargin: 12; anchors.verticalCenter: parent.verticalCenter; size: 32; name: modelData.name; source: modelData.iconUrl }
        Rectangle {
            visible: modelData.state === false
            width: 12; height: 12; radius: 6
            x: icon.x + 32 - 9; y: icon.y + 32 - 9
            color: "#2C2C2E"
            PlainText { anchors.centerIn: parent; text: "\u2016"; font.pixelSize: 8; color: Theme.secondaryText }
        }
        PlainText {
            anchors { left: icon.right; leftMargin: 12; right: route.left; rightMargin: 8; verticalCenter: parent.verticalCenter }
            text: modelData.name
            maximumLineCount: 2
            elide: Text.ElideRight
        }
        PlainText {
            id: route
            objectName: "homeAppRoute_" + modelData.name
            anchors { right: chevron.left; rightMargin: 6; verticalCenter: parent.verticalCenter }
            width: Math.min(implicitWidth, list.width * 0.4)
            horizontalAlignment: Text.AlignRight
            text: modelData.routeLabel
            color: Theme.secondaryText
            maximumLineCount: 2
            elide: Text.ElideRight
        }
        PlainText {
            id: chevron
            anchors { right: parent.right; rightMargin: 12; verticalCenter: parent.verticalCenter }
            text: LayoutMirroring.enabled ? "\u2039" : "\u203A"; color: Theme.tertiaryText; font.pixelSize: 18
        }
        MouseArea { anchors.fill: parent; onClicked: list.appTapped(modelData.name) }
    }
}
