import QtQuick
import QtQuick.Controls
import ".."
import "../kit"

// A legal document ("/protocol/:name"). Desktop and phone hand it to the browser and step
// back; TV, which has no browser, reads its Markdown and scrolls it with the arrow keys.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "LegalDocumentPage"
    color: tv ? "black" : Theme.pageSurface
    readonly property bool tv: shell.layout === "tv"
    // Read again whenever the location changes: a link from one document to another keeps this
    // page and gives it the new name.
    readonly property string name: shell.location.length >= 0 ? shell.pathParam("name") : ""
    readonly property string address: settingsState.legalUrl(name)
    property bool opening: false
    function t(key) { return shell.revision >= 0 ? shell.tr(key) : "" }

    // Desktop and phone: open once after the first frame, and again on retry.
    function openOrBack() {
        if (address === "" || opening) return
        opening = true
        const target = address
        const ok = urlLauncher.launchUrl(target)
        opening = false
        if (ok && target === address && shell.pathParam("name") === name) shell.go("/home")
    }
    function open() {
        if (tv) settingsState.loadLegalDocument(name)
        else Qt.callLater(openOrBack)
    }
    Component.onCompleted: open()
    onNameChanged: {
        if (shell.page !== page.pageName || name === "") return
        scroller.contentY = 0
        open()
    }

    PageTopBar {
        id: bar
        visible: !page.tv
        objectName: "legalTopBar"
        width: parent.width
        title: page.address !== "" ? page.t(page.name) : page.t("terms_of_service")
        onBack: shell.go("/home")
    }
    ConstrainedPageBody {
        visible: !page.tv
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        // 640 of content at most.
        topPadding: 0
        Column {
            width: parent.width
            spacing: 16
            KitText { objectName: "legalError"; visible: page.address === ""; text: page.t("notice_protocol_load_error"); color: Theme.secondaryText }
            TextEdit { objectName: "legalAddress"; visible: page.address !== ""; readOnly: true; selectByMouse: true; text: page.address; color: Theme.label; font.pixelSize: 14; width: parent.width; wrapMode: TextEdit.Wrap }
            LoadingAnimation { objectName: "legalOpening"; visible: page.address !== "" && page.opening; width: 24; height: 24 }
            CapsuleButton { objectName: "legalRetry"; visible: page.address !== "" && !page.opening; width: 160; label: page.t("retry"); onPressed: page.openOrBack() }
        }
    }

    // TV: title, then the document, its error panel with retry, or a progress indicator.
    FocusScope {
        id: tvRoot
        objectName: "tvLegalRoot"
        visible: page.tv
        anchors.fill: parent
        focus: page.tv
        property int revision: 0
        readonly property var doc: revision >= 0 ? settingsState.legalDocument(page.name) : ({})
        readonly property bool failed: !!doc.error
        onFailedChanged: if (failed) Qt.callLater(function() { retryButton.forceActiveFocus() })
        onDocChanged: if (!failed && !doc.loading && doc.text) Qt.callLater(function() { tvRoot.forceActiveFocus() })
        Connections { target: settingsState; function onLegalChanged() { tvRoot.revision++ } }
        Keys.onPressed: function(event) {
            if (event.key !== Qt.Key_Down && event.key !== Qt.Key_Up) return
            event.accepted = true
            if (!scroller.visible) return
            const step = 0.75 * scroller.height * (event.key === Qt.Key_Up ? -1 : 1)
            const max = Math.max(0, scroller.contentHeight - scroller.height)
            scrollAnim.to = Math.max(0, Math.min(max, scroller.contentY + step))
            scrollAnim.restart()
        }
        Item {
            width: Math.min(720, parent.width - 96)
            x: (parent.width - width) / 2
            y: 28
            height: parent.height - 28
            PlainText { id: tvTitle; objectName: "tvLegalTitle"; width: parent.width; text: page.t(page.name); font.pixelSize: 28; font.weight: Font.DemiBold; maximumLineCount: 2; elide: Text.ElideRight; color: "#E6E6E6" }
            Flickable {
                id: scroller
                objectName: "tvLegalScroll"
                visible: !tvRoot.failed && !!tvRoot.doc.text
                anchors.top: tvTitle.bottom; anchors.topMargin: 20
                anchors.bottom: parent.bottom
                width: parent.width
                contentHeight: mdText.height + 40
                clip: true
                interactive: false
                NumberAnimation { id: scrollAnim; target: scroller; property: "contentY"; duration: 220; easing.type: Easing.Bezier; easing.bezierCurve: [0, 0, 0.58, 1, 1, 1] }
                Text {
                    id: mdText
                    objectName: "tvLegalText"
                    width: parent.width
                    textFormat: Text.MarkdownText
                    wrapMode: Text.Wrap
                    color: "#E6E6E6"
                    linkColor: "#E6E6E6"
                    font.pixelSize: 16
                    lineHeight: 1.6
                    text: tvRoot.doc.text || ""
                }
            }
            Column {
                visible: tvRoot.failed
                anchors.top: tvTitle.bottom; anchors.topMargin: 40
                spacing: 20
                PlainText { objectName: "tvLegalError"; text: page.t("notice_protocol_load_error"); font.pixelSize: 18; color: "#E6E6E6" }
                TavoButton {
                    id: retryButton
                    objectName: "tvLegalRetry"
                    label: page.t("retry")
                    onActivated: if (!tvRoot.doc.loading) settingsState.loadLegalDocument(page.name)
                }
            }
            LoadingAnimation { objectName: "tvLegalLoading"; visible: !tvRoot.failed && !tvRoot.doc.text; width: 32; height: 32; anchors.centerIn: parent }
        }
    }
}
