import QtQuick
import "../settings"

// The main navigation between the home, the invitations and the settings: the glass dock bar
// with its own items (house, gift, gear, in that order); choosing an item runs that item's action.
GlassDockBar {
    id: tabs
    signal home()
    signal invites()
    signal settings()
    onSelected: function(i) {
        if (i === 0) tabs.home()
        else if (i === 1) tabs.invites()
        else tabs.settings()
    }
}
