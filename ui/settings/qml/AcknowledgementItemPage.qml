import QtQuick
import QtQuick.Controls
import ".."
import "../kit"

// One component's licence: its name, the link to its project, and the licence text read from
// its licence address (Markdown without remote images or raw HTML).
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "AcknowledgementItemPage"
    color: Theme.pageSurface
    // Read again whenever the location changes: a link from one licence to another keeps this
    // page and gives it the new name.
    readonly property string packageName: shell.location.length >= 0 ? shell.pathParam("package") : ""
    property var entry: ({})
    readonly property bool known: entry.package !== undefined
    // The load step has run for this package (until then the page counts as loading).
    property bool started: false
    property int licenceRevision: 0
    readonly property bool loading: licenceRevision >= 0 && (!started || (known && settingsState.licenceLoading(packageName)))
    readonly property string licence: licenceRevision >= 0 && started && known ? settingsState.licenceText(packageName) : ""
    Connections { target: settingsState; function onLicenceChanged() { page.licenceRevision++ } }
    function load() {
        if (shell.page !== page.pageName) return
        page.entry = settingsState.acknowledgement(page.packageName)
        page.started = true
        settingsState.loadLicence(page.packageName)
    }
    Component.onCompleted: Qt.callLater(page.load)
    onPackageNameChanged: {
        if (shell.page !== page.pageName) return
        page.entry = ({})
        page.started = false
        bodyFlick.contentY = 0
        Qt.callLater(page.load)
    }
    PageTopBar {
        id: bar
        objectName: "acknowledgementTopBar"
        width: parent.width
        title: page.known ? page.entry.package : page.packageName
        onBack: if (!shell.pop()) shell.go("/acknowledgement")
    }
    Flickable {
        id: bodyFlick
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        contentHeight: body.height
        clip: true
        ConstrainedPageBody {
            id: body
            // 640 of content at most.
            width: bodyFlick.width
            height: Math.max(bodyFlick.height, implicitHeight)
            topPadding: 0
            bottomPadding: 48
            Column {
                id: column
                visible: page.known
                width: parent.width
                spacing: 12
                KitText { objectName: "licencePackage"; width: parent.width; text: page.entry.package || ""; font.pixelSize: 20; font.weight: Font.Bold; color: "white" }
                // The link line: the link icon, a space and the entry's link text.
                Item {
                    width: parent.width
                    height: linkRow.height
                    Row {
                        id: linkRow
                        width: parent.width
                        spacing: 4
                        Image {
                            objectName: "licenceLinkIcon"
                            anchors.verticalCenter: parent.verticalCenter
                            width: 12; height: 12
                            sourceSize: Qt.size(36, 36)
                            source: "qrc:/assets/images/global/link.png"
                        }
                        KitText {
                            objectName: "licenceLink"
                            width: parent.width - 16
                            text: page.entry.linkText || ""
                            textStyle: KitStyles.footnote
                            color: Theme.accent
                        }
                    }
                    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: urlLauncher.launchUrl(page.entry.url) }
                }
                LoadingAnimation { objectName: "licenceLoading"; visible: page.loading; width: 32; height: 32 }
                Rectangle {
                    visible: !page.loading
                    width: parent.width
                    height: licenceText.implicitHeight + 32
                    radius: 12
                    color: Theme.groupSurface
                    Text {
                        id: licenceText
                        objectName: "licenceText"
                        anchors.left: parent.left; anchors.leftMargin: 16; y: 16
                        width: parent.width - 32
                        textFormat: Text.MarkdownText
                        wrapMode: Text.Wrap
                        color: Theme.label
                        font.pixelSize: 13
                        text: page.licence
                        onLinkActivated: function(link) { urlLauncher.launchUrl(link) }
                    }
                }
            }
        }
    }
}
