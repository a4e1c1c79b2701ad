import QtQuick
import QtQuick.Controls
import ".."
import "../kit"

// The share pop-up: the invitation offer in a dialog (a bottom sheet on narrow windows) with one
// button that shares the invitation. It reports that it was shown after its first frame and loads
// the invitation; its button runs the pop-up's share (the link is copied, "copied" shows for the
// pause, then the share sheet opens and the pop-up gives way to it). Closing it without a share
// reports its exit.
Item {
    id: host
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    readonly property bool noReward: invite.rewardState === "none"
    property bool shared: false
    function open() {
        shared = false
        popup.show()
    }
    Connections {
        target: invite
        function onShareChanged() { if (invite.shareSheetOpen && popup.opened) popup.closeWith(true) }
    }
    AdaptiveSheet {
        id: popup
        objectName: "sharePopup"
        desktopSidebarHidden: shell.sidebarHidden
        uiVariant: shell.layout
        onOpened: Qt.callLater(function() { invite.popupShown() })
        onClosedWith: function(v) { if (!host.shared) invite.popupDismissed() }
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
                    title: ""
                    inDialog: body.adaptiveScope !== null
                    onCloseRequested: popup.closeWith(undefined)
                }
                Image {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 56; height: 56
                    source: "qrc:/assets/images/share/link.png"
                    sourceSize: Qt.size(112, 112)
                }
                KitText {
                    objectName: "sharePopupTitle"
                    x: 24; width: parent.width - 48
                    horizontalAlignment: Text.AlignHCenter
                    text: host.t(host.noReward ? "share_title_no_reward" : "share_reward_title")
                    font.pixelSize: 22
                    font.weight: Font.Bold
                    color: "white"
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                }
                KitText {
                    objectName: "sharePopupSubtitle"
                    x: 24; width: parent.width - 48
                    horizontalAlignment: Text.AlignHCenter
                    text: host.t(host.noReward ? "share_subtitle_no_reward" : "share_reward_subtitle")
                    textStyle: KitStyles.rowDetail
                    color: Theme.secondaryText
                    wrapMode: Text.Wrap
                    maximumLineCount: 4
                }
                Repeater {
                    model: host.noReward ? [] : invite.rewardLines
                    KitText {
                        objectName: "sharePopupReward_" + index
                        x: 24; width: body.width - 48
                        horizontalAlignment: Text.AlignHCenter
                        text: modelData
                        textStyle: KitStyles.rowDetail
                        color: Theme.accent
                        wrapMode: Text.Wrap
                        maximumLineCount: 3
                        textFormat: Text.PlainText
                    }
                }
                KitText {
                    objectName: "sharePopupLink"
                    x: 24; width: parent.width - 48
                    horizontalAlignment: Text.AlignHCenter
                    text: invite.link
                    visible: text !== ""
                    textStyle: KitStyles.footnote
                    color: Theme.tertiaryText
                    elide: Text.ElideMiddle
                    textFormat: Text.PlainText
                }
                Rectangle {
                    id: button
                    objectName: "sharePopupButton"
                    x: 24; width: parent.width - 48
                    height: 50
                    radius: 25
                    color: area.pressed ? Qt.darker(Theme.accent, 1.15) : Theme.accent
                    KitText {
                        objectName: "sharePopupButtonText"
                        anchors.centerIn: parent
                        text: host.t(invite.linkCopied ? "share_copied" : "share_dialog_button")
                        textStyle: KitStyles.buttonLabel
                        color: "black"
                    }
                    MouseArea {
                        id: area
                        anchors.fill: parent
                        cursorShape: Qt.PointingHandCursor
                        onClicked: {
                            host.shared = true
                            const p = button.mapToGlobal(0, 0)
                            invite.popupShare(p.x, p.y, button.width, button.height)
                        }
                    }
                }
            }
        }
    }
}
