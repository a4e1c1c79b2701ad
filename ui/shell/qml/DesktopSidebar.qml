import QtQuick
import "kit"

// The desktop's navigation sidebar: home, invites and settings (the item of the current route
// is lit: "/home", "/share", any other route settings), then the account block at the bottom
// (the avatar alone at the standard size class).
Rectangle {
    id: sidebar
    objectName: "desktopSidebar"
    color: Theme.surface
    property string sizeClass: "standard"
    // The standard size class: the collapsed rail, icons without labels.
    readonly property bool compact: sizeClass === "standard"
    readonly property int selectedIndex: windowControls.sidebarIndex(shell.location)
    readonly property bool signedIn: typeof account !== "undefined" && account !== null && account.signedIn
    // Its rows and the account block are made the first time it shows (the phone and TV
    // layouts never show it), and kept from then on.
    property bool made: false
    Loader {
        anchors.fill: parent
        active: sidebar.visible || sidebar.made
        onLoaded: sidebar.made = true
        sourceComponent: Item {
            Column {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 16
                anchors.topMargin: 52
                spacing: 8
                Repeater {
                    model: [["/home", "home", "\u2302"], ["/share", "invites", "qrc:/assets/images/home/desktop_gift.png"], ["/settings", "settings", "\u2699"]]
                    delegate: SidebarItem {
                        objectName: "sidebarRow"
                        anchors.horizontalCenter: parent.horizontalCenter
                        collapsed: sidebar.compact
                        selected: sidebar.selectedIndex === index
                        icon: modelData[2]
                        label: shell.revision >= 0 ? shell.tr(modelData[1]) : ""
                        onTapped: shell.go(modelData[0])
                    }
                }
            }
            // The account: the profile when signed in, the sign-in page otherwise.
            Rectangle {
                objectName: "sidebarAccount"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 12
                height: 52
                radius: 10
                color: accountArea.containsMouse ? "#14FFFFFF" : "transparent"
                readonly property string email: sidebar.signedIn ? account.email : ""
                Rectangle {
                    id: avatar
                    objectName: "sidebarAvatar"
                    width: 34; height: 34; radius: 17
                    // From the reading side (mirrored anchors), so the name beside it keeps its room.
                    anchors.left: parent.left
                    anchors.leftMargin: sidebar.sizeClass === "standard" ? (parent.width - width) / 2 : 8
                    anchors.verticalCenter: parent.verticalCenter
                    color: Theme.fill
                    Text { anchors.centerIn: parent; text: "\u263A"; textFormat: Text.PlainText; color: Theme.label; font.pixelSize: 18 }
                }
                Column {
                    visible: sidebar.sizeClass !== "standard"
                    anchors.left: avatar.right
                    anchors.leftMargin: 10
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    PlainText {
                        objectName: "sidebarAccountName"
                        width: parent.width
                        wrapMode: Text.NoWrap
                        elide: Text.ElideRight
                        text: shell.revision >= 0 ? (parent.parent.email !== "" ? parent.parent.email : shell.tr("sign_in_sign_up")) : ""
                    }
                    PlainText {
                        visible: !sidebar.signedIn
                        width: parent.width
                        wrapMode: Text.NoWrap
                        elide: Text.ElideRight
                        font.pixelSize: 12
                        color: Theme.secondaryText
                        text: shell.revision >= 0 ? shell.tr("not_logged_in") : ""
                    }
                }
                MouseArea {
                    id: accountArea
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: shell.go(sidebar.signedIn ? "/profile" : "/login")
                }
            }
        }
    }
}
