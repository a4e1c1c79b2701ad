import QtQuick
import QtQuick.Controls
import ".."
import "../kit"

// The settings panel of the desktop and the phone: the account card (who is signed in, leading to the profile or
// the sign-in) and the settings list: preferences; help centre, report and, in Russian, the
// Telegram group; about with a red dot when a newer version exists and the version.
Rectangle {
    id: page
    objectName: "page"
    property string pageName: "SettingsTabPage"
    // The location whose row is lit, and where a chosen row goes: without a callback the row's
    // route is pushed, so its page's back returns here.
    property string currentLocation: shell.location
    property var navigate: null
    color: Theme.pageSurface
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }
    readonly property var rows: shell.revision >= 0 ? invite.settingsRows(shell.localeTag) : []
    function rowsOf(group) { return rows.filter(function(r) { return r.group === group }) }
    readonly property var icons: ({ sliders: "\u2630", question: "?", bubble: "\u2709", plane: "\u2708", info: "\u24D8" })
    function tap(route) {
        const target = invite.settingsRowTapped(route)
        if (target.startsWith("https:")) urlLauncher.launchUrl(target)
        else if (target !== "") page.open(target)
    }
    function open(route) {
        if (page.navigate) page.navigate(route)
        else shell.push(route)
    }

    PageTopBar {
        id: bar
        objectName: "settingsPanelTopBar"
        width: parent.width
        title: page.t("settings")
        hasBack: false
        // A root of the tabbed frame (the settings tab): no back control at all.
        backShown: false
    }
    Flickable {
        id: bodyFlick
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        contentHeight: body.height
        clip: true
        ConstrainedPageBody {
            id: body
            // 640 of content at most.
            width: bodyFlick.width
            height: Math.max(bodyFlick.height, implicitHeight)
            topPadding: 0
            bottomPadding: 48
            Column {
                id: column
                width: parent.width
                spacing: 16

                Rectangle {
                    id: accountCard
                    objectName: "desktopAccountCard"
                    width: parent.width
                    height: 80
                    radius: 14
                    color: page.currentLocation === "/profile" ? Theme.cardSurface : cardArea.containsMouse ? Qt.rgba(1, 1, 1, 0.08) : Theme.groupSurface
                    // From the reading side (mirrored anchors, which a fixed x is not).
                    Rectangle {
                        anchors.left: parent.left; anchors.leftMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        width: 48; height: 48; radius: 24
                        color: Theme.midGrey
                        PlainText { anchors.centerIn: parent; text: "\u263A"; font.pixelSize: 24; color: "white" }
                    }
                    KitText {
                        objectName: "desktopAccountTitle"
                        anchors.left: parent.left; anchors.leftMargin: 80
                        width: parent.width - 80 - 40
                        anchors.verticalCenter: parent.verticalCenter
                        text: account.email !== "" ? account.email : page.t("sign_in_sign_up")
                        textStyle: KitStyles.rowTitle
                        color: "white"
                        wrapMode: Text.WrapAnywhere
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        textFormat: Text.PlainText
                    }
                    PlainText {
                        anchors.right: parent.right; anchors.rightMargin: 16
                        anchors.verticalCenter: parent.verticalCenter
                        text: LayoutMirroring.enabled ? "\u2039" : "\u203A"; font.pixelSize: 22; color: Theme.secondaryText
                    }
                    MouseArea {
                        id: cardArea
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: if (account.signedIn) page.open("/profile"); else shell.go("/login")
                    }
                }

                Repeater {
                    model: [0, 1, 2]
                    delegate: Column {
                        readonly property int group: modelData
                        width: column.width
                        topPadding: group === 2 ? 6 : 0
                        SectionCaption {
                            visible: group === 1
                            width: parent.width
                            text: page.t("settings_help_feedback")
                        }
                        Rectangle {
                            width: parent.width
                            height: groupRows.height
                            radius: 12
                            color: Theme.groupSurface
                            clip: true
                            Column {
                                id: groupRows
                                width: parent.width
                                Repeater {
                                    model: page.rowsOf(group)
                                    delegate: Rectangle {
                                        objectName: "settingsListRow_" + modelData.key
                                        width: groupRows.width
                                        height: 52
                                        color: page.currentLocation === modelData.route ? Theme.cardSurface : rowArea.containsMouse ? Qt.rgba(1, 1, 1, 0.06) : "transparent"
                                        PlainText {
                                            anchors.left: parent.left; anchors.leftMargin: 16
                                            width: 28
                                            anchors.verticalCenter: parent.verticalCenter
                                            horizontalAlignment: Text.AlignHCenter
                                            text: page.icons[modelData.icon] || ""
                                            font.pixelSize: 17; color: Theme.secondaryText
                                        }
                                        KitText {
                                            objectName: "settingsListLabel_" + modelData.key
                                            anchors.left: parent.left; anchors.leftMargin: 56
                                            anchors.verticalCenter: parent.verticalCenter
                                            text: page.t(modelData.key)
                                            textStyle: KitStyles.rowTitle
                                            color: "white"
                                        }
                                        Row {
                                            anchors.right: parent.right; anchors.rightMargin: 16
                                            anchors.verticalCenter: parent.verticalCenter
                                            spacing: 8
                                            Rectangle {
                                                objectName: "settingsListDot_" + modelData.key
                                                visible: modelData.dot
                                                width: 7; height: 7; radius: 3.5
                                                color: "#FFFF3B30"
                                                anchors.verticalCenter: parent.verticalCenter
                                            }
                                            KitText {
                                                objectName: "settingsListValue_" + modelData.key
                                                visible: modelData.value !== ""
                                                text: modelData.value
                                                textStyle: KitStyles.rowDetail
                                                color: Theme.secondaryText
                                                anchors.verticalCenter: parent.verticalCenter
                                            }
                                            PlainText { text: LayoutMirroring.enabled ? "\u2039" : "\u203A"; font.pixelSize: 20; color: Theme.tertiaryText; anchors.verticalCenter: parent.verticalCenter }
                                        }
                                        Rectangle {
                                            visible: index > 0
                                            anchors.left: parent.left; anchors.leftMargin: 56
                                            anchors.right: parent.right; height: 1
                                            color: Theme.hairline
                                        }
                                        MouseArea {
                                            id: rowArea
                                            anchors.fill: parent
                                            hoverEnabled: true
                                            cursorShape: Qt.PointingHandCursor
                                            onClicked: page.tap(modelData.route)
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
