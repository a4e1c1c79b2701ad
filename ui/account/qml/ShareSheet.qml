import QtQuick
import QtQuick.Controls
import ".."
import "../kit"

// The share sheet of this platform: the message that was put on the clipboard, the invitation
// link and its QR code. It opens when the invitation is shared and closes with its button or a
// dismissal.
Item {
    id: host
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    Connections {
        target: invite
        function onShareChanged() {
            if (invite.shareSheetOpen && !sheet.opened) sheet.show()
            if (!invite.shareSheetOpen && sheet.opened) sheet.close()
        }
    }
    AdaptiveSheet {
        id: sheet
        objectName: "shareSheet"
        desktopSidebarHidden: shell.sidebarHidden
        uiVariant: shell.layout
        onClosedWith: function(v) { invite.closeShareSheet() }
        content: Component {
            Column {
                id: body
                property var adaptiveScope: null
                width: parent ? parent.width : 400
                spacing: 14
                topPadding: 24
                bottomPadding: 24
                SheetHeader {
                    width: parent.width
                    title: host.t("share")
                    inDialog: body.adaptiveScope !== null
                    onCloseRequested: sheet.closeWith(undefined)
                }
                KitText {
                    objectName: "shareSheetCopied"
                    x: 24; width: parent.width - 48
                    text: host.t("share_text_copied")
                    textStyle: KitStyles.footnote
                    color: Theme.accent
                    wrapMode: Text.Wrap
                }
                Rectangle {
                    x: 24; width: parent.width - 48
                    height: message.height + 24
                    radius: 12
                    color: Qt.rgba(1, 1, 1, 0.06)
                    KitText {
                        id: message
                        objectName: "shareSheetText"
                        x: 12; y: 12; width: parent.width - 24
                        text: invite.shareText
                        textStyle: KitStyles.rowDetail
                        color: "white"
                        wrapMode: Text.Wrap
                        maximumLineCount: 10
                        textFormat: Text.PlainText
                    }
                }
                Rectangle {
                    objectName: "shareSheetQr"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 196; height: 196
                    radius: 12
                    color: "white"
                    visible: invite.qrSource !== ""
                    Image {
                        objectName: "shareSheetQrImage"
                        anchors.centerIn: parent
                        width: 180; height: 180
                        source: invite.qrSource
                        sourceSize: Qt.size(360, 360)
                        smooth: false
                        cache: false
                    }
                }
                KitText {
                    objectName: "shareSheetLink"
                    x: 24; width: parent.width - 48
                    horizontalAlignment: Text.AlignHCenter
                    text: invite.link
                    textStyle: KitStyles.rowDetail
                    color: Theme.secondaryText
                    elide: Text.ElideMiddle
                    textFormat: Text.PlainText
                }
                TavoButton {
                    objectName: "shareSheetDone"
                    x: 24; width: parent.width - 48
                    label: host.t("done")
                    kind: "primary"
                    onActivated: sheet.closeWith(undefined)
                }
            }
        }
    }
}
