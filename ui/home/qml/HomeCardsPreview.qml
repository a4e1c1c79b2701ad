import QtQuick
import ".."
import "../kit"
import "../account"

// The home cards with fixed sample values, for developers: opened from the VPN console's top
// bar, closed with its back button. Nothing here acts on the VPN, the account or the service.
Rectangle {
    id: page
    objectName: "homeCardsPreview"
    color: "black"
    signal back()
    // Sample rates in MiB per second, the session in MiB, the chart oldest first.
    readonly property var sampleChart: [0.2, 0.3, 0.25, 0.5, 0.4, 0.35, 0.6, 0.45, 0.3, 0.4, 0.7, 0.85, 0.5, 0.4, 0.45,
                                        0.35, 0.55, 0.8, 0.65, 0.5]
    readonly property var connectedTexts: homePage.trafficTexts(true, 1.19, 0.046, 984.6)
    readonly property var idleTexts: homePage.trafficTexts(false, 1.19, 0.046, 984.6)

    PageTopBar {
        id: bar
        objectName: "homeCardsPreviewTopBar"
        width: parent.width
        title: "Home cards preview"
        onBack: page.back()
    }
    Flickable {
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        contentHeight: column.height + 40
        clip: true
        Column {
            id: column
            x: 20
            width: Math.min(560, page.width - 40)
            spacing: 12
            SectionCaption { objectName: "previewHeading_0"; width: parent.width; text: "Developer preview · presentation only." }
            SectionCaption { objectName: "previewHeading_1"; width: parent.width; text: "公告" }
            NoticeRow {
                objectName: "previewNotice"
                width: parent.width
                noticeTitle: "Singapore maintenance"
                body: "Oct 20 02:00–04:00, traffic moves to other locations."
            }
            SectionCaption { objectName: "previewHeading_2"; width: parent.width; text: "即時流量 · 已連線" }
            LiveTrafficCard {
                objectName: "previewTrafficConnected"
                live: false
                width: parent.width
                connected: true
                downValue: page.connectedTexts.downValue
                downUnit: page.connectedTexts.downUnit
                upText: page.connectedTexts.upText
                sessionText: page.connectedTexts.sessionText
                samples: page.sampleChart
            }
            SectionCaption { objectName: "previewHeading_3"; width: parent.width; text: "即時流量 · 未連線" }
            LiveTrafficCard {
                objectName: "previewTrafficIdle"
                live: false
                width: parent.width
                connected: false
                downValue: page.idleTexts.downValue
                downUnit: page.idleTexts.downUnit
                upText: page.idleTexts.upText
                sessionText: page.idleTexts.sessionText
                samples: page.sampleChart
            }
            SectionCaption { objectName: "previewHeading_4"; width: parent.width; text: "邀請碼 · 詢問" }
            InviteCardContent {
                objectName: "previewInviteQuestion"
                messageObjectName: "previewInviteQuestionMessage"
                width: parent.width
                codeWaiting: false
                message: invite.remainingText(522000)  // 6 days and 1 hour
            }
            SectionCaption { objectName: "previewHeading_5"; width: parent.width; text: "邀請碼 · 預填" }
            InviteCardContent {
                objectName: "previewInviteWaiting"
                messageObjectName: "previewInviteWaitingMessage"
                width: parent.width
                codeWaiting: true
                message: invite.remainingText(5 * 3600)
            }
        }
    }
}
