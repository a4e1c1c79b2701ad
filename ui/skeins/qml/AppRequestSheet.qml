import QtQuick
import QtQuick.Window
import Tavo.Kit 1.0
import "../kit"
import ".."

// The application request page: the name field, what the lookup found (checking, an existing
// application, similar ones, no match, the catalogue unavailable), at most six matches, the
// failure line and the submit button. Closes with an existing application's name or nothing.
Item {
    id: page
    objectName: "appRequestPage"
    property var adaptiveScope: null
    signal closeRequested()
    readonly property bool inDialog: adaptiveScope !== null && adaptiveScope !== undefined && adaptiveScope.inDialog
    implicitHeight: inDialog ? adaptiveScope.maxContentHeight : Window.height * 0.8
    Component.onCompleted: Qt.callLater(appRequest.firstFrame)

    Column {
        id: column
        width: parent.width
        spacing: 12
        SheetHeader {
            title: shell.revision < 0 ? "" : shell.tr("skeins_request_title")
            inDialog: page.inDialog
            onCloseRequested: if (appRequest.dismiss()) page.closeRequested()
        }
        PlainText {
            x: 16; width: parent.width - 32
            text: shell.revision < 0 ? "" : shell.tr("app_request_search_description")
            color: Theme.secondaryText
            font.pixelSize: 14
        }
        AppSearchField {
            id: field
            inputName: "requestNameInput"
            Component.onCompleted: text = appRequest.text
            x: 16; width: parent.width - 32
            hint: shell.revision < 0 ? "" : shell.tr("skeins_request_name")
            maxLength: 400
            locked: appRequest.submitting
            error: appRequest.validationError
            onEdited: function(t) {
                const kept = appRequest.setText(t)
                if (kept !== t) field.text = kept
            }
        }
        PlainText {
            objectName: "requestValidation"
            visible: appRequest.validationError !== ""
            x: 16; width: parent.width - 32
            text: appRequest.validationError
            color: Theme.destructive
            font.pixelSize: 13
        }
        Row {
            visible: appRequest.hasQuery && appRequest.lookupLine !== ""
            x: 16
            spacing: 8
            Rectangle {
                visible: appRequest.checking
                width: 16; height: 16; radius: 8
                color: "transparent"; border.width: 2; border.color: Theme.secondaryText
                anchors.verticalCenter: parent.verticalCenter
                RotationAnimator on rotation { from: 0; to: 360; duration: 900; loops: Animation.Infinite; running: appRequest.checking }
            }
            PlainText {
                objectName: "requestLookupLine"
                text: appRequest.lookupLine
                color: Theme.secondaryText
                font.pixelSize: 14
                wrapMode: Text.NoWrap
            }
        }
        Column {
            objectName: "requestMatches"
            visible: appRequest.matches.length > 0
            x: 16; width: parent.width - 32
            spacing: 1
            Repeater {
                model: appRequest.matches
                delegate: Rectangle {
                    objectName: "requestMatch_" + modelData.name
                    width: parent.width
                    height: 52
                    radius: 12
                    color: Theme.groupSurface
                    AppIconTile { id: icon; x: 12; anchors.verticalCenter: parent.verticalCenter; size: 32; name: modelData.name; source: modelData.iconUrl }
                    PlainText {
                        anchors { left: icon.right; leftMargin: 12; verticalCenter: parent.verticalCenter; right: hint.left; rightMargin: 8 }
                        text: modelData.name
                        wrapMode: Text.NoWrap; elide: Text.ElideRight
                    }
                    PlainText {
                        id: hint
                        anchors { right: parent.right; rightMargin: 12; verticalCenter: parent.verticalCenter }
                        text: shell.revision < 0 ? "" : modelData.available ? shell.tr("app_request_view_existing") + "  \u203A"
                                                                            : shell.tr("app_request_existing_unavailable_account")
                        color: Theme.secondaryText
                        font.pixelSize: 13
                        wrapMode: Text.NoWrap
                    }
                    MouseArea { anchors.fill: parent; enabled: modelData.available; onClicked: appRequest.choose(index) }
                }
            }
        }
        PlainText {
            objectName: "requestRetry"
            visible: appRequest.showRetry
            x: 16
            text: shell.revision < 0 ? "" : shell.tr("app_request_retry_lookup")
            color: Theme.accent
            font.pixelSize: 14
            MouseArea { anchors.fill: parent; enabled: !appRequest.submitting; onClicked: appRequest.retry() }
        }
        PlainText {
            objectName: "requestFailed"
            visible: appRequest.failed
            x: 16; width: parent.width - 32
            text: shell.revision < 0 ? "" : shell.tr("skeins_request_failed")
            color: Theme.destructive
            font.pixelSize: 14
        }
        Rectangle {
            objectName: "requestSubmit"
            x: 16; width: parent.width - 32
            height: 48
            radius: 24
            color: appRequest.canSubmit ? Theme.accent : Theme.cardSurface
            PlainText {
                objectName: "requestSubmitLabel"
                anchors.centerIn: parent
                text: appRequest.submitLabel
                color: appRequest.canSubmit ? "black" : Theme.secondaryText
                font.weight: Font.DemiBold
                wrapMode: Text.NoWrap
            }
            MouseArea { anchors.fill: parent; enabled: appRequest.canSubmit; onClicked: appRequest.submit() }
        }
    }
}
