import QtQuick
import ".."
import "../kit"

// The sign-in pages' desktop frame (windows 720 wide or more): the product's intro panel on the
// left, and on the right a card 420 wide (480 from 1100 on) whose content sits in a scroll area
// at least as tall as the card, centred; with `skippable` a "maybe_later" button at the card's
// top right corner (skip()).
Item {
    id: frame
    property Component content: null
    property bool skippable: false
    property string introTitleName: "introTitle"
    signal skip()
    function t(key, params) { return shell.revision >= 0 ? shell.tr(key, params || {}) : "" }

    // The intro panel: the brand, the headline and three feature rows over resting particles
    // and a soft green glow toward the lower left.
    Item {
        id: introPanel
        objectName: "introFeaturePanel"
        anchors { left: parent.left; top: parent.top; bottom: parent.bottom; right: card.left; rightMargin: 24 }
        clip: true
        Canvas {
            anchors.fill: parent
            onWidthChanged: requestPaint()
            onHeightChanged: requestPaint()
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                const glow = ctx.createRadialGradient(width * 0.1, height * 0.95, 0, width * 0.1, height * 0.95, Math.max(width, height) * 0.7)
                glow.addColorStop(0, Qt.rgba(0.086, 0.741, 0.549, 0.28))
                glow.addColorStop(1, Qt.rgba(0.086, 0.741, 0.549, 0))
                ctx.fillStyle = glow
                ctx.fillRect(0, 0, width, height)
                // Sixty particles at rest, placed by a fixed sequence so every start looks the same.
                let seed = 7
                function next() { seed = (seed * 16807) % 2147483647; return seed / 2147483647 }
                for (let i = 0; i < 60; ++i) {
                    const x = next() * width, y = next() * height, r = 0.6 + next() * 1.6
                    ctx.fillStyle = Qt.rgba(1, 1, 1, 0.15 + next() * 0.45)
                    ctx.beginPath(); ctx.arc(x, y, r, 0, Math.PI * 2); ctx.fill()
                }
            }
        }
        Flickable {
            anchors.fill: parent
            contentHeight: Math.max(height, introColumn.implicitHeight + 96)
            boundsBehavior: Flickable.StopAtBounds
            Column {
                id: introColumn
                // From the reading side (a fixed x stays on the left in a right-to-left language).
                anchors.left: parent.left; anchors.leftMargin: 48
                y: Math.max(48, (parent.height - implicitHeight) / 2)
                width: Math.min(introPanel.width - 96, 520)
                spacing: 18
                Image {
                    objectName: "introLogo"
                    anchors.left: parent.left
                    width: 140; height: 48.15
                    source: "qrc:/assets/images/logo.png"
                    sourceSize: Qt.size(420, 144)
                    fillMode: Image.PreserveAspectFit
                }
                KitText { objectName: frame.introTitleName; width: parent.width; text: frame.t("login_title"); font.pixelSize: 18; font.weight: Font.Bold; color: Theme.accent; wrapMode: Text.Wrap; maximumLineCount: 4 }
                KitText { objectName: "introHeadline"; width: parent.width; text: frame.t("intro_description"); font.pixelSize: frame.width >= 1100 ? 36 : 30; font.weight: Font.Bold; color: "white"; wrapMode: Text.Wrap; maximumLineCount: 4 }
                Item { width: 1; height: 8 }
                Repeater {
                    model: [["🔒", "intro_secure_title", "intro_secure_sub", "lock"],
                            ["⇄", "intro_routing_title", "intro_routing_sub", "routing"],
                            ["∅", "intro_no_log_title", "intro_no_log_sub", "no-log"]]
                    Row {
                        objectName: "introFeature_" + modelData[3]
                        spacing: 14
                        Rectangle {
                            width: 40; height: 40; radius: 10
                            color: Qt.rgba(1, 1, 1, 0.08)
                            KitText { anchors.centerIn: parent; text: modelData[0]; color: Theme.accent; font.pixelSize: 18 }
                        }
                        Column {
                            width: introColumn.width - 54
                            spacing: 2
                            KitText { objectName: "introFeatureTitle_" + modelData[3]; width: parent.width; text: frame.t(modelData[1]); color: "white"; font.pixelSize: 16; font.weight: Font.Bold; wrapMode: Text.Wrap; maximumLineCount: 4 }
                            KitText { width: parent.width; text: frame.t(modelData[2]); color: Theme.lightGrey; font.pixelSize: 14; wrapMode: Text.Wrap; maximumLineCount: 4 }
                        }
                    }
                }
            }
        }
    }
    Rectangle {
        id: card
        objectName: "signInCard"
        width: frame.width >= 1100 ? 480 : 420
        anchors { right: parent.right; top: parent.top; bottom: parent.bottom; margins: 24 }
        radius: 20
        color: Theme.groupSurface
        Flickable {
            id: scroll
            objectName: "signInCardScroll"
            anchors { fill: parent; topMargin: frame.skippable ? 48 : 0 }
            contentHeight: Math.max(height, body.implicitHeight + 64)
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            Loader {
                id: body
                width: card.width - 64
                x: 32
                y: Math.max(32, (scroll.height - implicitHeight) / 2)
                sourceComponent: frame.content
            }
        }
        PressableTextButton {
            objectName: "skipLogin"
            visible: frame.skippable
            anchors { top: parent.top; right: parent.right; margins: 16 }
            label: frame.t("maybe_later")
            onTapped: frame.skip()
        }
    }
}
