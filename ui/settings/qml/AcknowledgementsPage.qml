import QtQuick
import ".."
import "../kit"

// The open-source components shipped on the desktop, in list order; a row opens its licence.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "AcknowledgementsPage"
    color: Theme.pageSurface
    function t(key) { return shell.revision >= 0 ? shell.tr(key) : "" }
    PageTopBar {
        id: bar
        objectName: "acknowledgementsTopBar"
        width: parent.width
        title: page.t("acknowledgements")
        onBack: if (!shell.pop()) shell.go("/about")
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
            GroupedSection {
                id: group
                objectName: "acknowledgementList"
                width: parent.width
                Repeater {
                    model: settingsState.acknowledgements
                    delegate: AcknowledgementRow {
                        objectName: "acknowledgement_" + modelData.package
                        packageName: modelData.package
                        onOpenRoute: function(route) { shell.push(route) }
                    }
                }
            }
        }
    }
}
