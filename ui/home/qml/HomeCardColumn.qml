import QtQuick
import Tavo.Kit 1.0
import "../kit"
import "../account"
import "../settings"
import ".."

// The home's card column, top to bottom: the notice banner (while the service has a notice),
// the live traffic card in its edit frame and the invite card. `collapse` is how far the home
// sheet has pushed the column away (0 at rest): the cards fade out and rise from 0.4 on. Items
// declared inside an instance follow the cards (the desktop's my apps).
Column {
    id: column
    property real collapse: 0
    // What lies behind the cards (the live traffic card's glass blurs it).
    property Item backdrop: null
    readonly property alias liveFrame: liveFrame
    spacing: 14
    HomeNoticeBanner {
        objectName: "noticeBanner"
        width: parent.width
        visible: homePage.hasNotice
        hideProgress: column.collapse
    }
    LiveTrafficCardFrame { id: liveFrame; width: parent.width; collapseProgress: column.collapse; backdrop: column.backdrop }
    HomeInviteCard { collapseProgress: column.collapse }
}
