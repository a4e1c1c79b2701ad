import QtQuick
import Tavo.Kit 1.0
import ".."

// The block list of a location: loading ring, failure with a retry button, an empty message,
// or one row per blocked application with the day it was added and an unblock pill.
Column {
    id: root
    property var adaptiveScope: null
    readonly property bool inDialog: adaptiveScope !== null && adaptiveScope !== undefined && adaptiveScope.inDialog === true
    property var entries: []     // [{name, added}] with added in seconds since the Unix epoch
    property var icons: ({})     // application name → icon address
    property bool loading: false
    property bool failed: false
    signal retry()
    signal unblock(string name)
    signal closeRequested()

    width: parent ? parent.width : 400
    spacing: 0

    function addedOn(seconds) {
        const t = Kit.addedOnText(seconds * 1000, Date.now())
        return shell.tr(t.key, t.params)
    }

    SheetHeader {
        objectName: "blockListHeader"
        title: shell.tr("home_app_blacklist_location")
        inDialog: root.inDialog
        onCloseRequested: root.closeRequested()
    }
    Column {
        width: parent.width - 32
        x: 16
        spacing: 0
        KitText {
            width: parent.width
            text: shell.tr("home_app_blacklist_hint_location")
            textStyle: KitStyles.footnote
            color: Theme.secondaryText
            wrapMode: Text.Wrap
            maximumLineCount: 4
        }
        Item { width: 1; height: 12 }
        Item {
            visible: root.loading
            width: parent.width
            height: visible ? 24 + 24 + 24 : 0
            LoadingAnimation { objectName: "blockListLoading"; anchors.centerIn: parent; width: 32; height: 32 }
        }
        Column {
            visible: !root.loading && root.failed
            width: parent.width
            spacing: 8
            KitText {
                width: parent.width
                text: shell.tr("home_app_blacklist_load_failed_location")
                textStyle: KitStyles.footnote
                color: Theme.secondaryText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                maximumLineCount: 3
            }
            CapsuleButton {
                objectName: "blockListRetry"
                width: parent.width
                label: shell.tr("retry")
                style: "primary"
                size: "card"
                onPressed: root.retry()
            }
        }
        KitText {
            objectName: "blockListEmpty"
            visible: !root.loading && !root.failed && root.entries.length === 0
            width: parent.width
            text: shell.tr("home_app_blacklist_empty_location")
            textStyle: KitStyles.footnote
            color: Theme.secondaryText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        GroupedSection {
            visible: !root.loading && !root.failed && root.entries.length > 0
            width: parent.width
            Repeater {
                model: root.entries
                ListRow {
                    required property var modelData
                    objectName: "blockedApp_" + modelData.name
                    pillName: "unblock_" + modelData.name
                    width: parent ? parent.width : 0
                    title: modelData.name
                    subtitle: root.addedOn(modelData.added)
                    leading: Component { AppIconTile { source: root.icons[modelData.name] || ""; name: modelData.name } }
                    trailing: "pill"
                    pillLabel: shell.tr("home_app_unblock_short")
                    tappable: false
                    onTrailingPressed: root.unblock(modelData.name)
                }
            }
        }
        Item { width: 1; height: 16 }
    }
}
