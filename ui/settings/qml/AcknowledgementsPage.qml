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
        onBack: shell.go("/about")
    }
    Flickable {
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        contentHeight: group.height + 48
        clip: true
        GroupedSection {
            id: group
            objectName: "acknowledgementList"
            width: Math.min(640, page.width - 32)
            x: (page.width - width) / 2
            Repeater {
                model: settingsState.acknowledgements
                delegate: LinkRow {
                    objectName: "acknowledgement_" + modelData.package
                    title: modelData.package
                    hairline: true
                    onTapped: shell.go("/acknowledgement/" + modelData.package)
                }
            }
        }
    }
}
