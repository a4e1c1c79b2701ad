import QtQuick
import QtQuick.Controls
import ".."
import "../kit"

// The invite page ("/share", the invites tab): title and subtitle by the rewards the service
// announced, the statistics card with the records, the code and link card, the numbered share
// steps and the share button. It loads the invitation after its first frame, again when App
// returns to the foreground and when the signed-in account changes; a share asked for before it
// opened starts at once.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "SharePage"
    color: Theme.pageSurface
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    readonly property bool noReward: invite.rewardState === "none"

    Component.onDestruction: invite.pageHidden()
    Component.onCompleted: {
        invite.pageShown()
        Qt.callLater(function() {
            invite.load()
            if (invite.takePendingShare()) page.shareFromButton()
        })
    }
    Connections {
        target: Qt.application
        function onStateChanged() { if (Qt.application.state === Qt.ApplicationActive) invite.load() }
    }
    function shareFromButton() {
        const p = shareButton.mapToGlobal(0, 0)
        invite.share(p.x, p.y, shareButton.width, shareButton.height)
    }

    Flickable {
        id: flick
        objectName: "shareList"
        anchors.top: parent.top
        anchors.topMargin: 24
        anchors.bottom: shareButton.top
        anchors.bottomMargin: 12
        width: parent.width
        contentHeight: body.height
        clip: true
        ConstrainedPageBody {
            id: body
            // 640 of content at most.
            width: flick.width
            height: Math.max(flick.height, implicitHeight)
            topPadding: 0
            bottomPadding: 24
            Column {
                id: column
                width: parent.width
                spacing: 16

                KitText {
                    objectName: "shareTitle"
                    // The page's header: a toast stands below it.
                    readonly property bool pageHeading: true
                    width: parent.width
                    text: page.t(page.noReward ? "share_title_no_reward" : "share_reward_title")
                    font.pixelSize: 28
                    // Over the kit style's own weight.
                    font.weight: Font.Bold
                    color: "white"
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    // A kit text keeps one line unless told: a long title or subtitle wraps.
                    maximumLineCount: 3
                }
                KitText {
                    objectName: "shareSubtitle"
                    width: parent.width
                    text: page.t(page.noReward ? "share_subtitle_no_reward" : "share_reward_subtitle")
                    font.pixelSize: 16
                    color: Theme.secondaryText
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    // A kit text keeps one line unless told: a long title or subtitle wraps.
                    maximumLineCount: 3
                }

                // The statistics card: earned and invites, then the records.
                Rectangle {
                    objectName: "inviteSummaryCard"
                    width: parent.width
                    height: summary.height + 32
                    radius: 16
                    color: Theme.groupSurface
                    Column {
                        id: summary
                        x: 16; y: 16
                        width: parent.width - 32
                        spacing: 0
                        Row {
                            width: parent.width
                            spacing: 20
                            Stat {
                                objectName: "statEarned"
                                width: (parent.width - 20) / 2
                                icon: "qrc:/assets/images/home/gift.png"
                                label: page.t("earned")
                                value: invite.earnedValue
                                unit: page.t("reward_value")
                            }
                            Stat {
                                objectName: "statInvites"
                                width: (parent.width - 20) / 2
                                icon: "qrc:/assets/images/home/about.png"
                                label: page.t("invites")
                                value: String(invite.memberCount)
                                unit: page.t(invite.memberUnitKey)
                            }
                        }
                        Item { width: 1; height: 30 }
                        Rectangle { width: parent.width; height: 1; color: Theme.hairline }
                        Item {
                            objectName: "recordsHeader"
                            width: parent.width
                            height: 44
                            KitText {
                                objectName: "myInvitesText"
                                anchors.left: parent.left
                                anchors.right: recordsArrow.left
                                anchors.verticalCenter: parent.verticalCenter
                                text: page.t("my_invites")
                                textStyle: KitStyles.rowTitle
                                color: "white"
                            }
                            PlainText {
                                id: recordsArrow
                                objectName: "recordsArrow"
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                text: invite.recordsExpanded ? "\u25B4" : "\u25BE"
                                font.pixelSize: 16
                                color: Theme.secondaryText
                            }
                            MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: invite.toggleRecords() }
                        }
                        Repeater {
                            model: invite.recordsExpanded ? invite.records : []
                            delegate: Item {
                                objectName: "inviteRecord_" + index
                                width: summary.width
                                height: 52
                                KitText {
                                    anchors.left: parent.left; width: parent.width * 0.3
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: modelData.date
                                    textStyle: KitStyles.footnote
                                    color: Theme.secondaryText
                                }
                                Rectangle {
                                    anchors.left: parent.left; anchors.leftMargin: parent.width * 0.3
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: Math.min(parent.width * 0.4 - 8, badge.implicitWidth + 16)
                                    height: 22
                                    radius: 11
                                    color: Theme.fill
                                    KitText { id: badge; anchors.centerIn: parent; text: modelData.status; textStyle: KitStyles.footnote; color: "white"; elide: Text.ElideRight; width: Math.min(implicitWidth, parent.width - 16) }
                                }
                                KitText {
                                    objectName: "inviteRecordReward_" + index
                                    anchors.right: parent.right; width: parent.width * 0.3
                                    anchors.verticalCenter: parent.verticalCenter
                                    horizontalAlignment: Text.AlignRight
                                    text: modelData.reward
                                    textStyle: KitStyles.rowDetail
                                    color: modelData.muted ? Theme.secondaryText : "white"
                                    font.strikeout: modelData.struck
                                }
                            }
                        }
                        KitText {
                            objectName: "inviteRecordNote"
                            visible: invite.recordsExpanded
                            width: parent.width
                            text: page.t("invite_record_note")
                            textStyle: KitStyles.footnote
                            color: Theme.tertiaryText
                            wrapMode: Text.Wrap
                        }
                    }
                }

                // The code and the link, each with its copy control, once the invitation holds them.
                Rectangle {
                    objectName: "inviteCodeLinkCard"
                    visible: invite.inviteCode !== "" || invite.link !== ""
                    width: parent.width
                    height: visible ? codeLink.height + 32 : 0
                    radius: 16
                    color: Theme.groupSurface
                    Column {
                        id: codeLink
                        x: 16; y: 16
                        width: parent.width - 32
                        spacing: 12
                        CopyLine {
                            objectName: "inviteCodeLine"
                            label: page.t("invite_code")
                            value: invite.inviteCode
                            copied: invite.codeCopied
                            onCopy: invite.copyCode()
                        }
                        CopyLine {
                            objectName: "inviteLinkLine"
                            label: page.t("share_link")
                            value: invite.link
                            copied: invite.linkCopied
                            onCopy: invite.copyLink()
                        }
                    }
                }

                // The numbered steps (the code in the second one copies it), then the paragraphs.
                // The copy mark is an item of its own, laid over the blank place the text keeps
                // for it beside the code: where the layout puts that place, on the reading side
                // of the code in either direction.
                TextEdit {
                    id: stepsText
                    objectName: "shareSteps"
                    width: parent.width
                    readOnly: true
                    selectByMouse: false
                    activeFocusOnPress: false
                    textFormat: TextEdit.RichText
                    wrapMode: TextEdit.Wrap
                    text: shell.revision >= 0 ? invite.stepsRichText : ""
                    color: Theme.secondaryText
                    font.pixelSize: 15
                    onLinkActivated: function(link) { if (link === "copy:code") invite.copyCode() }
                    HoverHandler { cursorShape: parent.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor }
                    // The kept place: the text's one picture (an object character), 12 wide. Its
                    // left edge is the caret before it in a left-to-right run and the caret after
                    // it in a right-to-left one.
                    readonly property rect markBox: {
                        void [text, width, contentHeight]
                        const at = getText(0, length).indexOf("\ufffc")
                        if (at < 0) return Qt.rect(0, 0, 0, 0)
                        const before = positionToRectangle(at), after = positionToRectangle(at + 1)
                        const x = Math.abs(Math.abs(after.x - before.x) - 12) < 2 && Math.abs(after.y - before.y) < 1
                                ? Math.min(before.x, after.x)
                                : (LayoutMirroring.enabled ? before.x - 12 : before.x)
                        return Qt.rect(x, before.y, 12, before.height)
                    }
                    Image {
                        objectName: "shareStepsMark"
                        visible: stepsText.markBox.width > 0
                        x: stepsText.markBox.x
                        y: stepsText.markBox.y + stepsText.markBox.height - height - 3
                        width: 12; height: 12
                        source: invite.stepsMarkSource
                        sourceSize: Qt.size(24, 24)
                        MouseArea {
                            anchors.fill: parent
                            anchors.margins: -6
                            cursorShape: Qt.PointingHandCursor
                            onClicked: invite.copyCode()
                        }
                    }
                }

                Item { width: 1; height: 8 }
            }
        }
    }

    // The share button stays at the bottom of the page, under the scrolling content.
    Rectangle {
        id: shareButton
        objectName: "shareButton"
        width: column.width
        x: (page.width - width) / 2
        anchors.bottom: parent.bottom
        anchors.bottomMargin: shell.layout === "mobile" ? 96 : 24
        height: 50
        radius: 25
        color: shareArea.pressed ? Qt.darker(Theme.accent, 1.15) : Theme.accent
        Row {
            anchors.centerIn: parent
            spacing: 10
            Image {
                width: 20; height: 20
                anchors.verticalCenter: parent.verticalCenter
                source: invite.linkCopied ? "qrc:/assets/images/share/check.png" : "qrc:/assets/images/share/link.png"
                sourceSize: Qt.size(40, 40)
                layer.enabled: false
            }
            KitText {
                objectName: "shareButtonText"
                anchors.verticalCenter: parent.verticalCenter
                text: page.t(invite.linkCopied ? "share_copied" : "share_button")
                textStyle: KitStyles.buttonLabel
                color: "black"
            }
        }
        MouseArea { id: shareArea; anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: page.shareFromButton() }
    }

    ShareSheet { objectName: "shareSheetHost" }
    InviteCodeSheetHost { }

    component Stat: Row {
        property string icon: ""
        property string label: ""
        property string value: ""
        property string unit: ""
        spacing: 12
        Rectangle {
            width: 44; height: 44; radius: 22
            color: Qt.rgba(0.086, 0.741, 0.549, 0.18)
            Image { anchors.centerIn: parent; width: 24; height: 24; source: parent.parent.icon; sourceSize: Qt.size(48, 48) }
        }
        // Within the stat's half of the card, not over the other stat: a long label is cut, a
        // long unit goes under the value.
        Column {
            width: parent.width - 44 - parent.spacing
            spacing: 2
            KitText { width: parent.width; text: parent.parent.label; textStyle: KitStyles.footnote; color: Theme.secondaryText; elide: Text.ElideRight; wrapMode: Text.NoWrap }
            // The unit beside the value, or under it where the two do not fit on one line.
            Flow {
                id: valueFlow
                width: parent.width
                spacing: 6
                KitText { id: valueText; objectName: parent.parent.parent.objectName + "Value"; text: parent.parent.parent.value; font.pixelSize: 24; font.weight: Font.Bold; color: "white" }
                KitText {
                    id: unitText
                    objectName: parent.parent.parent.objectName + "Unit"
                    // On the value's baseline while beside it (on the first line).
                    topPadding: y > 0 ? 0 : Math.max(0, valueText.baselineOffset - unitMetrics.ascent)
                    FontMetrics { id: unitMetrics; font: unitText.font }
                    width: Math.min(implicitWidth, parent.width)
                    text: parent.parent.parent.unit; textStyle: KitStyles.footnote; color: Theme.secondaryText
                }
            }
        }
    }
    component CopyLine: Item {
        id: line
        property string label: ""
        property string value: ""
        property bool copied: false
        signal copy()
        width: parent ? parent.width : 300
        height: 44
        Column {
            // From the reading side, clear of the copy button at the far end.
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - 48
            KitText { width: parent.width; text: line.label; textStyle: KitStyles.footnote; color: Theme.secondaryText }
            KitText { objectName: line.objectName + "Value"; width: parent.width; text: line.value; textStyle: KitStyles.rowTitle; color: "white"; elide: Text.ElideMiddle }
        }
        Rectangle {
            objectName: line.objectName + "Copy"
            visible: line.value !== ""  // nothing to copy yet
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            width: 36; height: 36; radius: 10
            color: copyArea.pressed ? Qt.rgba(1, 1, 1, 0.15) : Qt.rgba(1, 1, 1, 0.08)
            Image {
                anchors.centerIn: parent
                width: 18; height: 18
                source: line.copied ? "image://shareaccent/check" : "qrc:/assets/images/share/copy.png"
                sourceSize: Qt.size(36, 36)
            }
            MouseArea { id: copyArea; anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: line.copy() }
        }
    }
}
