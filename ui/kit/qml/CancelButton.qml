import QtQuick
import ".."

// The translated "cancel" in the accent colour, 17, in a box 40 high.
Item {
    id: root
    signal tapped()
    implicitHeight: 40
    implicitWidth: label.implicitWidth + 14
    Accessible.role: Accessible.Button
    Accessible.name: label.text
    PlainText {
        id: label
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        text: typeof shell !== "undefined" && shell && shell.revision >= 0 ? shell.tr("cancel") : "cancel"
        color: Theme.accent
        font.pixelSize: 17
        wrapMode: Text.NoWrap
    }
    MouseArea { anchors.fill: parent; onClicked: root.tapped() }
}
