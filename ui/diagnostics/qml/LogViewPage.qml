import QtQuick
import QtQuick.Controls
import ".."
import "../kit"

// The log viewer (route "/log_view"): the log text that another page fetched, newest line first,
// wrapped or one screen line per log line. Copying is offered while the debug tools are on.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "LogViewPage"
    readonly property bool mobile: shell.layout === "mobile"
    color: mobile ? "black" : Theme.pageSurface
    function t(key) { return shell.revision >= 0 ? shell.tr(key) : "" }
    Component.onCompleted: logViewer.pageOpened()

    PageTopBar {
        id: bar
        objectName: "logViewTopBar"
        width: parent.width
        title: page.t("log_view")
        onBack: if (!shell.pop()) shell.go("/setting")
        // The page's actions on the title's line, after the title.
        Row {
            id: actions
            spacing: 4
            CircleIconButton {
                objectName: "logCopy"
                visible: logViewer.canCopy
                icon: "\u2398"
                tooltip: "Copy"
                onPressed: logViewer.copyLogContent()
            }
            CircleIconButton {
                objectName: "logLineMode"
                // Each line on one screen line: offers wrapping; wrapped: offers one line each.
                property string label: logViewer.singleLine ? page.t("log_wrap_lines") : page.t("log_show_each_line")
                icon: logViewer.singleLine ? "\u2261" : "\u21B5"
                tooltip: label
                onPressed: logViewer.toggleLineMode()
            }
        }
    }
    Rectangle {
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 16
        radius: page.mobile ? 16 : 20
        color: Theme.groupSurface
        clip: true
        VirtualLineListView {
            objectName: "logLines"
            anchors.fill: parent
            anchors.margins: 12
            lines: logViewer.lines
            singleLine: logViewer.singleLine
            fontSize: page.mobile ? 13 : 14
            lineHeight: page.mobile ? 1.35 : 1.0
            textColor: Theme.label
        }
    }
}
