import QtQuick
import ".."
import "../kit"

// A developer preview of the notice and toast styles, opened from the VPN console. It changes
// no VPN, account or other state.
Rectangle {
    id: page
    objectName: "noticesPreview"
    color: Theme.pageSurface
    signal back()
    property bool largeText: false
    property bool longNotice: false
    readonly property real scale2: largeText ? 2.0 : 1.0

    PageTopBar {
        id: bar
        objectName: "noticesPreviewTopBar"
        width: parent.width
        title: "Notices preview"
        onBack: page.back()
    }
    Flickable {
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        contentHeight: body.height + 40
        clip: true
        Column {
            id: body
            x: 20; y: 20
            width: parent.width - 40
            spacing: 16
            PlainText {
                width: parent.width
                wrapMode: Text.Wrap
                color: Theme.secondaryText
                font.pixelSize: 14 * page.scale2
                text: "A developer preview of notices and toasts, for presentation only."
            }
            Repeater {
                model: [{ name: "previewLargeText", title: "200% inline reason text", key: "largeText" },
                        { name: "previewLongNotice", title: "Long notice / first-line alignment", key: "longNotice" }]
                Item {
                    width: body.width; height: 44
                    PlainText {
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - 70
                        text: modelData.title; color: "white"; font.pixelSize: 16 * page.scale2
                        elide: Text.ElideRight
                    }
                    KitSwitch {
                        objectName: modelData.name
                        property bool checked: on
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        on: page[modelData.key]
                        onToggled: function(v) { page[modelData.key] = v }
                    }
                }
            }
            NoticeCard {
                id: sample
                objectName: "previewNotice"
                width: parent.width
                inline: true
                closeButton: true
                kind: "info"
                title: page.longNotice ? shell.tr("notice_connection_failed_message") : ""
                message: page.longNotice ? shell.tr("report_logs_description") + " " + shell.tr("report_describe_hint") + ". " + shell.tr("notice_report_upload_failed")
                                         : shell.tr("notice_mesh_copied")
                onClosed: visible = false
            }
            Repeater {
                model: [{ name: "previewToastSuccess", label: "Success · 3 seconds", key: "notice_skeins_request_success", kind: "success" },
                        { name: "previewToastError", label: "Error · 7 seconds", key: "notice_connection_failed_message", kind: "error" },
                        { name: "previewToastWarning", label: "Warning · 7 seconds", key: "notice_vpn_close_tip", kind: "warning" },
                        { name: "previewToastInfo", label: "Info · 5 seconds", key: "notice_mesh_copied", kind: "info" }]
                Rectangle {
                    objectName: modelData.name
                    width: body.width; height: 44 * page.scale2
                    radius: 12
                    color: Theme.groupSurface
                    PlainText { anchors.centerIn: parent; text: modelData.label; color: "white"; font.pixelSize: 16 * page.scale2 }
                    MouseArea { anchors.fill: parent; onClicked: shell.toast(shell.tr(modelData.key), modelData.kind) }
                }
            }
        }
    }
}
