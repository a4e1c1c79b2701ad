import QtQuick
import Tavo.Kit 1.0
import ".."

// The routing sheets and rows and the fireworks show, for the headless screenshots.
Rectangle {
    id: gallery
    objectName: "kitSheetGallery"
    color: Theme.pageSurface
    readonly property bool wide: width >= 900

    Flickable {
        anchors.fill: parent
        contentHeight: grid.height + 32
        clip: true
        Grid {
            id: grid
            x: 16; y: 16
            columns: gallery.wide ? 2 : 1
            spacing: 24
            Rectangle {
                width: gallery.wide ? 440 : gallery.width - 32
                height: routes.height
                radius: 16
                color: "#FF0C0C0E"
                AppRoutesSheet {
                    id: routes
                    objectName: "galleryRoutes"
                    width: parent.width
                    adaptiveScope: ({ inDialog: gallery.wide, maxContentHeight: 640 })
                    appName: "Mail"
                    choice: "region"
                    autoLocation: "Japan"
                    regionName: "Singapore"
                    markColour: Theme.accent
                }
            }
            Column {
                width: gallery.wide ? gallery.width - 440 - 24 - 32 : gallery.width - 32
                spacing: 16
                Rectangle {
                    width: parent.width
                    height: blocked.height
                    radius: 16
                    color: "#FF0C0C0E"
                    BlockListSheet {
                        id: blocked
                        objectName: "galleryBlockList"
                        width: parent.width
                        entries: [{ name: "Video", added: Date.now() / 1000 - 86400 * 3 }, { name: "News", added: 1700000000 }]
                    }
                }
                GroupedSection {
                    width: parent.width
                    header: "LIBRARY"
                    LibraryAppRow { objectName: "libraryAddable"; name: "Maps" }
                    LibraryAppRow { name: "Music"; added: true; locationLabel: "Japan" }
                    LibraryAppRow { name: "Photos"; blocked: true }
                    LibraryAppRow { name: "Games"; adding: true }
                    SelectableAppRow { name: "Chat"; selected: true; locationLabel: "Singapore" }
                    SelectableAppRow { name: "Shop" }
                    DiscoverySwitchRow { on: true }
                    ActionItemRow { icon: "\u270E"; title: "Rename" }
                    ActionItemRow { icon: "\u2716"; title: "Delete"; destructive: true }
                    ActionItemRow { icon: "\u21BB"; title: "Move"; available: false }
                }
                QuestionLinkText { objectName: "galleryQuestion"; width: parent.width; text: "Missing an app? Request it" }
                NoticeCard { objectName: "galleryNotice"; inline: true; duration: 0; kind: "success"; title: "Saved"; message: "Your route for Mail is set." }
                NoticeCard { inline: true; duration: 0; kind: "error"; closeButton: true; message: "The block list could not be loaded." }
            }
        }
    }
    ConfirmDialog {
        id: confirm
        objectName: "galleryConfirm"
        title: "Sign out of Tavo?"
        message: "You can sign in again at any time."
        confirmLabel: "Sign out"
        destructive: true
        property var lastAnswer: undefined
        onAnswered: function(v) { lastAnswer = v }
    }
    Timer { interval: 60; running: true; onTriggered: confirm.ask() }
    FireworkView {
        id: fireworks
        objectName: "galleryFireworks"
        anchors.fill: parent
        // Launched once the view has its size: the shells burst across its width.
        Timer { interval: 30; running: true; onTriggered: fireworks.launchOpeningSalvo() }
    }
}
