import QtQuick
import "../pages"

// The home page on phones and tablets: the home's body picks the sheet layout or, on a
// landscape tablet or a split window, the two panes.
PageBase {
    HomeBody { anchors.fill: parent; platform: "mobile" }
}
