import QtQuick
import QtQuick.Controls
import ".."
import "../kit"

// The home invite card: while the account's invite window is open, it asks whether a friend
// invited the user (or offers the code waiting from a referrer) and opens the invite-code
// sheet; it can be dismissed for this user with an undo. It fades and rises as the home's
// header collapses (on the phone home: as its sheet opens); its height animates in and out. With
// the desktop's reduced motion it neither rises nor animates its height.
Item {
    id: card
    objectName: "homeInviteCard"
    property real collapseProgress: 0
    readonly property bool reducedMotion: shell.reduceMotion
    property int tick: 0
    readonly property var view: tick >= 0 && shell.revision >= 0 ? invite.homeCardView(collapseProgress, reducedMotion) : ({})
    Connections { target: invite; function onHomeCardChanged() { card.tick++ } }
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    width: parent ? parent.width : 400
    height: view.hidden ? 0 : body.implicitHeight
    visible: height > 0
    clip: height < body.implicitHeight
    Behavior on height { enabled: !card.reducedMotion; NumberAnimation { duration: 180; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.215, 0.61, 0.355, 1, 1, 1] } }

    InviteCardContent {
        id: body
        objectName: "homeInvite"
        messageObjectName: "homeInviteRemaining"
        width: card.width
        y: card.view.shiftY
        opacity: card.view.opacity
        enabled: card.view.interactive
        codeWaiting: invite.homeCardPending
        message: card.view.text
        canAct: !invite.homeCardBusy
        onAccept: invite.submitFromHomeCard()
        onDecline: invite.dismissHomeCard()
    }

    // The floating bar after a dismissal, 4 s, with its undo action.
    Popup {
        id: undoBar
        objectName: "homeInviteUndoBar"
        parent: Overlay.overlay
        x: 20
        width: (parent ? parent.width : 400) - 40
        y: (parent ? parent.height : 400) - height - 100
        padding: 14
        closePolicy: Popup.NoAutoClose
        background: Rectangle { radius: 12; color: "#FF3A3A3C" }
        contentItem: Row {
            spacing: 12
            KitText { objectName: "homeInviteUndoText"; width: undoBar.width - 28 - undoLabel.width - 12; text: card.t("notice_home_invite_dismissed"); color: "white"; textStyle: KitStyles.rowDetail; wrapMode: Text.Wrap; anchors.verticalCenter: parent.verticalCenter }
            KitText {
                id: undoLabel
                objectName: "homeInviteUndo"
                text: card.t("home_invite_undo"); color: "white"; font.weight: Font.Bold; anchors.verticalCenter: parent.verticalCenter
                MouseArea { anchors.fill: parent; anchors.margins: -8; cursorShape: Qt.PointingHandCursor; onClicked: { undoBar.close(); invite.undoDismissHomeCard() } }
            }
        }
        Timer { id: undoTimer; interval: 4000; onTriggered: undoBar.close() }
    }
    Connections {
        target: invite
        function onHomeCardDismissed() {
            undoBar.close()
            undoBar.open()
            undoTimer.restart()
        }
    }
    InviteCodeSheetHost { }
}
