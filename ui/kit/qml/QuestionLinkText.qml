import QtQuick
import Tavo.Kit 1.0
import ".."

// A question followed by a green link text (split after the last question mark of any kind);
// the link shows a pointing hand and calls linkTapped.
Item {
    id: root
    property string text: ""
    signal linkTapped()
    readonly property var parts: Kit.questionLink(text)
    // The width of the paragraph on one line, for owners that centre a short one.
    readonly property real lineWidth: (parts.question !== "" ? questionText.implicitWidth : 0) + linkText.implicitWidth
    width: parent ? parent.width : 320
    implicitHeight: flow.implicitHeight
    height: implicitHeight
    Flow {
        id: flow
        width: root.width
        KitText {
            id: questionText
            objectName: "questionText"
            width: Math.min(implicitWidth, root.width)
            visible: root.parts.question !== ""
            text: root.parts.question
            textStyle: KitStyles.footnote
            color: Theme.secondaryText
            wrapMode: Text.Wrap
            maximumLineCount: 4
        }
        KitText {
            id: linkText
            objectName: "questionLink"
            width: Math.min(implicitWidth, root.width)
            text: root.parts.link
            textStyle: KitStyles.footnote
            color: Theme.accent
            wrapMode: Text.Wrap
            maximumLineCount: 4
            MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: root.linkTapped() }
        }
    }
}
