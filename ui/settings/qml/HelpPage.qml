import QtQuick
import ".."
import "../kit"

// The help centre: eleven questions that open and close in place, each on its own.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "HelpPage"
    color: Theme.pageSurface
    function t(key) { return shell.revision >= 0 ? shell.tr(key) : "" }
    PageTopBar {
        id: bar
        objectName: "helpTopBar"
        width: parent.width
        title: page.t("help_center")
        onBack: if (!shell.pop()) shell.go("/setting")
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
            Rectangle {
                id: card
                objectName: "faqCard"
                width: parent.width
                height: faqColumn.height
                radius: 12
                color: Theme.groupSurface
                clip: true
                Column {
                    id: faqColumn
                    width: parent.width
                    Repeater {
                        // The texts follow the language; each tile keeps its own open flag.
                        model: 11
                        delegate: Item {
                            id: tile
                            objectName: "faqTile_" + index
                            property bool expanded: false
                            readonly property var entry: settingsState.faq[index]
                            readonly property bool checked: expanded
                            width: faqColumn.width
                            height: Math.max(52, content.height + 32)
                            Column {
                                id: content
                                x: 16; y: 16
                                width: parent.width - 32
                                spacing: 8
                                Item {
                                    width: parent.width
                                    height: question.height
                                    KitText { id: question; objectName: "faqQuestion_" + index; width: parent.width - 28; text: tile.entry ? tile.entry.question : ""; textStyle: KitStyles.rowTitle; color: "white"; wrapMode: Text.Wrap; maximumLineCount: 4 }
                                    Image {
                                        objectName: "faqExpandIcon_" + index
                                        anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter
                                        width: 16; height: 16
                                        sourceSize: Qt.size(48, 48)
                                        source: tile.expanded ? "qrc:/assets/images/help/expand-on.png" : "qrc:/assets/images/help/expand-off.png"
                                    }
                                    MouseArea { anchors.fill: parent; onClicked: tile.expanded = !tile.expanded }
                                }
                                KitText { objectName: "faqAnswer_" + index; visible: tile.expanded; width: parent.width; text: tile.entry ? tile.entry.answer : ""; textStyle: KitStyles.footnote; color: Theme.secondaryText; wrapMode: Text.Wrap; maximumLineCount: 40 }
                            }
                            Rectangle { anchors.bottom: parent.bottom; x: 16; width: parent.width - 16; height: 0.5; color: Theme.hairline; visible: index < 10 }
                        }
                    }
                }
            }
        }
    }
}
