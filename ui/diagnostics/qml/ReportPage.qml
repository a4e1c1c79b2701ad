import QtQuick
import QtQuick.Controls
import ".."
import "../kit"

// The report page (route "/report"): a description, an e-mail address for the answer, whether
// the network log goes along (and a look at it), and the send button. The flow is reportPage's.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "ReportPage"
    readonly property bool mobile: shell.layout === "mobile"
    // Shown inside the settings split view: no back control, and the page stays after a send.
    property bool embedded: false
    color: Theme.pageSurface
    function t(key) { return shell.revision >= 0 ? shell.tr(key) : "" }
    readonly property bool canSend: description.text.trim() !== ""
    Component.onCompleted: { reportPage.pageOpened(embedded); email.text = reportPage.initialEmail(); if (!mobile) description.forceActiveFocus() }
    onEmbeddedChanged: reportPage.pageOpened(embedded)
    Component.onDestruction: reportPage.pageClosed()

    PageTopBar {
        id: bar
        objectName: "reportTopBar"
        width: parent.width
        // The desktop shows the title large in the column below.
        title: page.mobile ? page.t("report") : ""
        embedded: page.embedded
        onBack: if (!shell.pop()) shell.go(page.mobile ? "/settings" : "/setting")
    }
    Flickable {
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        contentHeight: column.height + 48
        clip: true
        Column {
            id: column
            width: Math.min(720, page.width - 48)
            // From the reading side: the right in a right-to-left layout.
            anchors.left: parent.left; anchors.leftMargin: 24; y: page.mobile ? 16 : 0
            spacing: 12
            PlainText {
                objectName: "reportTitle"
                visible: !page.mobile
                // The desktop page's header: a toast stands below it.
                readonly property bool pageHeading: true
                width: parent.width
                text: page.t("report")
                color: "white"; font.pixelSize: 34; font.weight: Font.Bold
                maximumLineCount: 2; elide: Text.ElideRight; wrapMode: Text.Wrap
            }
            PlainText {
                objectName: "reportHelp"
                width: parent.width
                text: page.t("report_help_title")
                color: page.mobile ? "white" : Theme.secondaryText
                font.pixelSize: 15; font.weight: page.mobile ? Font.Bold : Font.Normal
                wrapMode: Text.Wrap
            }
            Rectangle {
                width: parent.width
                height: Math.max(page.mobile ? 120 : 96, description.contentHeight + 28)
                radius: 12
                color: "#FF121214"
                border.width: 2
                border.color: description.activeFocus ? "white" : "transparent"
                TextEdit {
                    id: description
                    objectName: "reportDescription"
                    anchors.fill: parent
                    anchors.margins: 14
                    color: "white"
                    font.pixelSize: 16
                    wrapMode: TextEdit.Wrap
                    onTextChanged: if (text.length > 2000) { text = text.substring(0, 2000); cursorPosition = 2000 }
                    PlainText {
                        visible: description.text === ""
                        width: parent.width
                        text: page.t("report_describe_hint")
                        color: Theme.tertiaryText
                        font.pixelSize: 16
                    }
                }
            }
            PlainText { width: parent.width; text: page.t("email_address"); color: page.mobile ? "white" : Theme.secondaryText; font.pixelSize: 15 }
            DarkTextInput {
                id: email
                objectName: "reportEmail"
                width: parent.width
                hint: page.t("report_email_hint")
                inputMethodHints: Qt.ImhEmailCharactersOnly
                onEdited: function(t) { reportPage.emailEdited(t) }
                Component.onCompleted: inputItem.objectName = "reportEmailInput"
            }
            PlainText {
                objectName: "reportEmailError"
                visible: reportPage.emailError !== ""
                width: parent.width
                text: reportPage.emailError
                color: Theme.destructive
                font.pixelSize: 13
            }
            PlainText {
                visible: page.mobile
                width: parent.width
                text: page.t("report_send_error_logs")
                color: "white"; font.pixelSize: 15; font.weight: Font.Bold
            }
            // The phone: the description with the link that opens the log, beside the switch.
            Item {
                objectName: "reportLogsRow"
                visible: page.mobile
                width: parent.width
                height: visible ? Math.max(mobileLogTexts.height, 32) : 0
                Column {
                    id: mobileLogTexts
                    anchors.left: parent.left
                    width: parent.width - 72
                    spacing: 2
                    PlainText { width: parent.width; text: page.t("report_logs_description"); color: Theme.secondaryText; font.pixelSize: 14; wrapMode: Text.Wrap }
                    PlainText {
                        objectName: "reportViewLogsLink"
                        text: page.t("report_view_logs")
                        color: Theme.accent; font.pixelSize: 14; font.underline: true
                        Accessible.role: Accessible.Link
                        MouseArea { anchors.fill: parent; anchors.margins: -6; cursorShape: Qt.PointingHandCursor; onClicked: reportPage.viewLogs() }
                    }
                }
                KitSwitch {
                    objectName: page.mobile ? "reportWithLog" : ""
                    property bool checked: on
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    on: reportPage.withLog
                    onToggled: function(v) { reportPage.setWithLog(v) }
                }
            }
            // The desktop: a settings row with the switch, and a row that opens the log.
            Rectangle {
                visible: !page.mobile
                width: parent.width
                height: visible ? Math.max(64, logTexts.height + 24) : 0
                radius: 12
                color: Theme.groupSurface
                Column {
                    id: logTexts
                    anchors { left: parent.left; leftMargin: 16; verticalCenter: parent.verticalCenter }
                    width: parent.width - 100
                    spacing: 2
                    PlainText { width: parent.width; text: page.t("report_send_error_logs"); color: "white"; font.pixelSize: 16 }
                    PlainText { width: parent.width; text: page.t("report_logs_description"); color: Theme.secondaryText; font.pixelSize: 13; wrapMode: Text.Wrap }
                }
                KitSwitch {
                    objectName: page.mobile ? "" : "reportWithLog"
                    property bool checked: on
                    anchors.right: parent.right; anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    on: reportPage.withLog
                    onToggled: function(v) { reportPage.setWithLog(!reportPage.withLog) }
                }
            }
            Rectangle {
                objectName: "reportViewLogs"
                visible: !page.mobile
                width: parent.width
                height: visible ? 52 : 0
                radius: 12
                color: Theme.groupSurface
                PlainText { anchors.left: parent.left; anchors.leftMargin: 16; anchors.verticalCenter: parent.verticalCenter; text: page.t("report_view_logs"); color: "white"; font.pixelSize: 16 }
                PlainText { anchors.right: parent.right; anchors.rightMargin: 16; anchors.verticalCenter: parent.verticalCenter; text: LayoutMirroring.enabled ? "\u2039" : "\u203A"; color: Theme.secondaryText; font.pixelSize: 22 }
                MouseArea { anchors.fill: parent; onClicked: reportPage.viewLogs() }
            }
            TavoButton {
                objectName: "reportSend"
                anchors.left: parent.left
                width: page.mobile ? parent.width : 168
                buttonHeight: 44
                label: page.t("report_send")
                kind: page.canSend ? "primary" : "normal"
                enabled: page.canSend
                onActivated: if (page.canSend) reportPage.send(description.text, email.text)
            }
        }
    }
}
