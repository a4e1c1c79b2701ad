import QtQuick
import ".."
import "../kit"

// The report page of the TV layout (route "/report"): description, optional e-mail address,
// the log switch row, the log row and the send button, moved through with the remote. The send
// flow is the report page's (reportPage); a successful send closes the page. Sizes are in the
// TV design's units (the page is laid out 960 wide and scaled to the screen).
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "TvReportPage"
    color: Theme.pageSurface
    function t(key) { return shell.revision >= 0 ? shell.tr(key) : "" }
    readonly property bool descriptionEmpty: description.text.trim() === ""
    Component.onCompleted: { reportPage.pageOpened(false); email.text = reportPage.initialEmail(); Qt.callLater(function() { description.forceActiveFocus() }) }
    Component.onDestruction: reportPage.pageClosed()
    // Back to the settings it was shown over (or to them, when it was opened on its own).
    function leave() { if (!shell.pop()) shell.go("/setting") }
    Keys.onBackPressed: page.leave()
    Keys.onEscapePressed: page.leave()

    Column {
        width: Math.min(480, page.width - 80)
        // From the reading side: the right in a right-to-left layout.
        anchors.left: parent.left; anchors.leftMargin: 40; y: 32
        spacing: 9
        PlainText {
            objectName: "reportTitle"
            width: parent.width
            text: page.t("report")
            color: "white"; font.pixelSize: 22; font.weight: Font.Bold
        }
        PlainText { width: parent.width; text: page.t("report_help_title"); color: Theme.lightGrey; font.pixelSize: 12 }
        Rectangle {
            width: parent.width
            height: 75
            radius: 6
            color: "#FF121214"
            border.width: 1
            border.color: description.activeFocus ? "white" : "transparent"
            TextEdit {
                id: description
                objectName: "reportDescription"
                anchors.fill: parent
                anchors.margins: 8
                color: "white"
                font.pixelSize: 14
                wrapMode: TextEdit.Wrap
                KeyNavigation.down: email.inputItem
                onTextChanged: if (text.length > 2000) { text = text.substring(0, 2000); cursorPosition = 2000 }
                PlainText { visible: description.text === ""; width: parent.width; text: page.t("report_describe_hint"); color: Theme.tertiaryText; font.pixelSize: 14 }
            }
        }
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
            font.pixelSize: 12
        }
        TvRow {
            id: logRow
            objectName: "reportWithLogRow"
            property bool checked: reportPage.withLog
            width: parent.width
            title: page.t("report_send_error_logs")
            subtitle: page.t("report_logs_description")
            trailing: "switch"
            switchOn: reportPage.withLog
            KeyNavigation.down: viewRow
            onRowActivated: reportPage.setWithLog(!reportPage.withLog)
        }
        TvRow {
            id: viewRow
            objectName: "reportViewLogs"
            width: parent.width
            title: page.t("report_view_logs")
            trailing: "text"
            // The chevron points the reading way.
            valueText: LayoutMirroring.enabled ? "\u2039" : "\u203A"
            KeyNavigation.down: send
            onRowActivated: reportPage.viewLogs()
        }
        TavoButton {
            id: send
            objectName: "reportSend"
            anchors.left: parent.left
            label: page.t("report_send")
            kind: page.descriptionEmpty ? "normal" : "primary"
            minWidth: 120
            onActivated: if (!page.descriptionEmpty) reportPage.send(description.text, email.text)
        }
    }
}
