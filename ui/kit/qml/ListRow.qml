import QtQuick
import QtQuick.Controls
import ".."

// One row of a grouped list: leading item, title and subtitle, value, check-mark slot and a
// trailing accessory ("switch", "pill", "icon", "chevron" or "custom").
Item {
    id: root
    readonly property bool kitRow: true
    property string title: ""
    // Grey after the title, behind a "・" (the rest of a mode row's name); none when empty.
    property string titleRest: ""
    property string subtitle: ""
    property string value: ""
    property Component leading: null
    property real leadingWidth: 60
    readonly property bool hasLeading: leading !== null
    property color checkColor: "transparent"
    property bool checked: false
    property bool reserveCheckSpace: false
    property string trailing: ""
    property bool switchOn: false
    property string pillLabel: ""
    property string pillIcon: ""
    property string pillName: ""          // the pill's object name
    property string trailingIcon: ""
    property string trailingTooltip: ""
    property Component accessory: null   // the trailing view when trailing is "custom"
    property int valueLines: 3
    property bool switchEnabled: true
    property color titleColour: "white"
    property bool destructive: false
    property bool filled: false
    property bool tappable: true
    signal tapped()
    signal switchToggled(bool on)
    signal trailingPressed()

    width: parent ? parent.width : 320
    implicitHeight: Math.max(subtitle !== "" ? 60 : 52, titleColumn.implicitHeight + 16)
    height: implicitHeight
    Accessible.role: Accessible.Button
    Accessible.name: title

    Rectangle { anchors.fill: parent; color: root.filled ? Theme.raised : "transparent" }
    Rectangle { anchors.fill: parent; color: "white"; opacity: tap.pressed && root.enabled && root.tappable ? 0.08 : 0 }
    MouseArea { id: tap; anchors.fill: parent; enabled: root.enabled && root.tappable; onClicked: root.tapped() }

    Row {
        id: line
        anchors.fill: parent
        anchors.rightMargin: 16
        anchors.leftMargin: root.hasLeading ? 0 : 16
        Item {
            visible: root.hasLeading
            width: root.hasLeading ? root.leadingWidth : 0
            height: parent.height
            Loader { anchors.centerIn: parent; sourceComponent: root.leading }
        }
        Item {
            id: middle
            width: line.width - (root.hasLeading ? root.leadingWidth : 0) - checkSlot.width - trailingSlot.width
            height: parent.height
            readonly property real valueWidth: root.value !== "" ? Math.min(valueText.implicitWidth, (width - 12) / 2) : 0
            Column {
                id: titleColumn
                anchors.left: parent.left
                anchors.verticalCenter: parent.verticalCenter
                width: middle.width - (middle.valueWidth > 0 ? middle.valueWidth + 12 : 0)
                Row {
                    width: parent.width
                    KitText {
                        objectName: "rowTitle"
                        width: root.titleRest === "" ? parent.width : Math.min(implicitWidth, parent.width - restText.width)
                        text: root.title
                        textStyle: KitStyles.rowTitle
                        color: !root.enabled ? Theme.tertiaryText : root.destructive ? Theme.destructive : root.titleColour
                    }
                    KitText {
                        id: restText
                        objectName: "rowTitleRest"
                        visible: root.titleRest !== ""
                        width: visible ? Math.min(implicitWidth, parent.width / 2) : 0
                        text: "\u30FB" + root.titleRest
                        textStyle: KitStyles.rowTitle
                        color: Theme.secondaryText
                        wrapMode: Text.NoWrap
                        elide: Text.ElideRight
                    }
                }
                KitText {
                    objectName: "rowSubtitle"
                    visible: root.subtitle !== ""
                    width: parent.width
                    text: root.subtitle
                    textStyle: KitStyles.footnote
                    color: Theme.secondaryText
                }
            }
            KitText {
                id: valueText
                objectName: "rowValue"
                visible: root.value !== ""
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: middle.valueWidth
                horizontalAlignment: Text.AlignRight
                text: root.value
                textStyle: KitStyles.rowDetail
                color: Theme.secondaryText
                wrapMode: Text.Wrap
                maximumLineCount: root.valueLines
                elide: Text.ElideRight
            }
        }
        Item {
            id: checkSlot
            readonly property bool present: root.checkColor.a > 0 || root.reserveCheckSpace
            width: present ? 28 : 0
            height: parent.height
            PlainText {
                objectName: "rowCheck"
                anchors.centerIn: parent
                visible: root.checked && root.checkColor.a > 0
                text: "\u2713"
                color: root.checkColor
                font.pixelSize: 18
                font.bold: true
            }
        }
        Item {
            id: trailingSlot
            width: root.trailing === "" ? 0 : trailingLoader.width + 8
            height: parent.height
            Loader {
                id: trailingLoader
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                sourceComponent: root.trailing === "switch" ? switchC : root.trailing === "pill" ? pillC
                    : root.trailing === "icon" ? iconC : root.trailing === "chevron" ? chevronC
                    : root.trailing === "custom" ? root.accessory : null
            }
        }
    }
    Component {
        id: switchC
        KitSwitch { on: root.switchOn; interactive: root.enabled && root.switchEnabled; onToggled: function(v) { root.switchToggled(v) } }
    }
    Component { id: pillC; PillAction { objectName: root.pillName; label: root.pillLabel; icon: root.pillIcon; onTapped: root.trailingPressed() } }
    Component {
        id: iconC
        Item {
            width: 44; height: 44
            KitToolTip { visible: iconArea.containsMouse && root.trailingTooltip !== ""; text: root.trailingTooltip }
            PlainText { anchors.centerIn: parent; text: root.trailingIcon; color: "white"; font.pixelSize: 18 }
            MouseArea { id: iconArea; anchors.fill: parent; hoverEnabled: true; onClicked: root.trailingPressed() }
        }
    }
    Component { id: chevronC; PlainText { objectName: "rowChevron"; text: LayoutMirroring.enabled ? "\u2039" : "\u203A"; color: Theme.tertiaryText; font.pixelSize: 24 } }
}
