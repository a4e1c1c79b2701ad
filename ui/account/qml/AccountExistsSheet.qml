import QtQuick
import QtQuick.Controls
import ".."
import "../kit"

// The account-exists chooser: the address already has an account made with other sign-in
// methods. One button per existing method (Apple, Google, e-mail order), then the one that goes
// on with the method just tried. Closing it without a pick answers "".
Item {
    id: host
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    property string description: ""
    property var switches: []
    property string continueType: ""
    property string continueLabel: ""
    Connections {
        target: account
        function onShowAccountExists(description, switches, continueType, continueLabel) {
            host.description = description
            host.switches = switches
            host.continueType = continueType
            host.continueLabel = continueLabel
            sheet.show()
        }
    }
    AdaptiveSheet {
        id: sheet
        objectName: "accountExistsSheet"
        desktopSidebarHidden: shell.sidebarHidden
        uiVariant: shell.layout
        onClosedWith: function(v) { account.accountExistsChosen(v === undefined ? "" : v) }
        content: Component {
            Column {
                id: body
                property var adaptiveScope: null
                width: parent ? parent.width : 400
                spacing: 12
                topPadding: 12
                bottomPadding: 24
                SheetHeader {
                    width: parent.width
                    title: host.t("account_already_exists_title")
                    inDialog: body.adaptiveScope !== null
                    onCloseRequested: sheet.closeWith(undefined)
                }
                KitText {
                    objectName: "accountExistsDescription"
                    x: 24; width: parent.width - 48
                    text: host.description
                    textStyle: KitStyles.rowDetail
                    color: Theme.secondaryText
                    wrapMode: Text.Wrap
                    maximumLineCount: 8
                    textFormat: Text.PlainText
                }
                Repeater {
                    model: host.switches
                    TavoButton {
                        objectName: "accountExistsSwitch_" + modelData.type
                        x: 24; width: body.width - 48
                        label: modelData.label
                        kind: "primary"
                        onActivated: sheet.closeWith(modelData.type)
                    }
                }
                PressableTextButton {
                    objectName: "accountExistsContinue"
                    anchors.horizontalCenter: parent.horizontalCenter
                    label: host.continueLabel
                    onTapped: sheet.closeWith(host.continueType)
                }
            }
        }
    }
}
