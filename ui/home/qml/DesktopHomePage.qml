import QtQuick
import "../pages"

// The desktop home page: the home's body shows two panes from a width of 720 and the sheet
// layout in a narrower window.
PageBase {
    HomeBody { anchors.fill: parent; platform: "desktop" }
}
