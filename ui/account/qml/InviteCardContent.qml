import QtQuick
import ".."
import "../kit"

// The invite card's content: titled "home_invite_title" with the offer's remaining time under
// the title, the question (or, with a code waiting, the offer to submit it) and two equally wide
// buttons. A button without its action (canAct false) is shown disabled. Used by the home's
// invite card and by the home cards preview.
InfoCard {
    id: card
    property bool codeWaiting: false
    property string message: ""
    property bool canAct: true
    property string messageObjectName: ""
    signal accept()
    signal decline()
    function t(key) { return shell.revision >= 0 ? shell.tr(key, {}) : "" }
    title: t("home_invite_title")
    Column {
        width: parent.width
        spacing: 12
        // The remaining time on a line of its own under the title, so neither is cut on a
        // narrow card.
        KitText {
            objectName: card.messageObjectName
            visible: card.message !== ""
            width: parent.width
            text: card.message
            textStyle: KitStyles.footnote
            color: Theme.secondaryText
            wrapMode: Text.Wrap
        }
        KitText {
            objectName: card.objectName + "Body"
            width: parent.width
            text: card.t(card.codeWaiting ? "submit_invitation" : "home_invite_question")
            font.pixelSize: 17
            color: "white"
            wrapMode: Text.Wrap
        }
        Row {
            width: parent.width
            spacing: 10
            CapsuleButton {
                objectName: card.objectName + "Decline"
                width: (parent.width - 10) / 2
                size: "card"
                style: "secondary"
                label: card.t(card.codeWaiting ? "maybe_later" : "home_invite_no")
                hasAction: card.canAct
                onPressed: card.decline()
            }
            CapsuleButton {
                objectName: card.objectName + "Accept"
                width: (parent.width - 10) / 2
                size: "card"
                style: "tint"
                label: card.t(card.codeWaiting ? "pre_invite_confirm" : "yes")
                hasAction: card.canAct
                onPressed: card.accept()
            }
        }
    }
}
