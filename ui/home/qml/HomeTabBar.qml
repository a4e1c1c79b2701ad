import QtQuick
import "../settings"

// The main navigation between the home, the invitations and the settings: the glass dock bar
// with its items in that order (house, gift, gear); choosing an item runs that item's action.
GlassDockBar {
    id: tabs
    signal home()
    signal invites()
    signal settings()
    items: [["\u2302", "home"], ["\u2665", "invites"], ["\u2699", "settings"]]
    onSelected: function(i) {
        if (i === 0) tabs.home()
        else if (i === 1) tabs.invites()
        else tabs.settings()
    }
}
