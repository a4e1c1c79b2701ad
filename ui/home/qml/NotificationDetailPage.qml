import QtQuick
import "../kit"
import "../pages"
import ".."

// One service notice in full: its title, its Markdown body in a scrolling card, and the
// buttons "view_details" (only with a link) and "close". Links open through the safe URL
// launcher (http, https and mailto only).
PageBase {
    id: page
    // Pushed over the home: closing returns to it.
    function close() { shell.popOrGoHome() }
    PageTopBar {
        id: bar
        anchors { top: parent.top; left: parent.left; right: parent.right }
        title: shell.revision < 0 ? "" : shell.tr("notification_detail")
        onBack: page.close()
    }
    Column {
        id: head
        anchors { top: bar.bottom; left: parent.left; right: parent.right; margins: 20 }
        PlainText {
            objectName: "noticeDetailTitle"
            width: parent.width
            text: homePage.detailTitle !== "" ? homePage.detailTitle : (shell.revision < 0 ? "" : shell.tr("empty_title"))
            font.pixelSize: 17; font.bold: true
        }
    }
    Rectangle {
        id: card
        objectName: "noticeDetailCard"
        anchors { top: head.bottom; topMargin: 10; left: parent.left; right: parent.right; bottom: buttons.top; margins: 20 }
        radius: 12
        color: Theme.groupSurface
        clip: true
        Flickable {
            anchors.fill: parent
            anchors.margins: 14
            contentHeight: body.implicitHeight
            Text {
                id: body
                objectName: "noticeDetailBody"
                width: parent.width
                color: Theme.text
                font.pixelSize: 14
                lineHeight: 1.25
                wrapMode: Text.Wrap
                linkColor: Theme.accent
                // The body as rich text made from Markdown without raw HTML or images; an empty
                // body reads "empty_content" as plain text.
                textFormat: homePage.detailEmpty ? Text.PlainText : Text.RichText
                text: !homePage.detailEmpty ? homePage.detailHtml : (shell.revision < 0 ? "" : shell.tr("empty_content"))
                onLinkActivated: function(link) { urlLauncher.launchUrl(link) }
            }
        }
    }
    Column {
        id: buttons
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom; margins: 20 }
        spacing: 10
        CapsuleButton {
            objectName: "noticeViewDetails"
            width: parent.width
            visible: homePage.detailUrl !== ""
            label: shell.revision < 0 ? "" : shell.tr("view_details")
            onPressed: urlLauncher.launchUrl(homePage.detailUrl)
        }
        CapsuleButton {
            objectName: "noticeClose"
            width: parent.width
            style: "secondary"
            label: shell.revision < 0 ? "" : shell.tr("close")
            onPressed: page.close()
        }
    }
}
