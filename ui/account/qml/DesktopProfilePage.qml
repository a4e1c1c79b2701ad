import QtQuick

// The profile page of the desktop layout: the same content.
ProfilePage {
    pageName: "DesktopProfilePage"
    desktop: true
}
