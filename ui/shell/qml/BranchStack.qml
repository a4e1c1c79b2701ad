import QtQuick
import "home"

// The shell's branch container: the main tabs' pages (home, share, settings), all stacked and
// kept alive in a TabPageStack, only the current branch shown, taking input and running its
// animations. A branch's page is built the first time its tab is current (`sources`, one page
// source per branch, empty until then) and lives on while the user is on another tab or on a
// page pushed over the tabs.
Item {
    id: root
    property int currentIndex: 0
    property var sources: ["", "", ""]
    // Each branch's margins within the container (its page keeps them while hidden).
    property var topMargins: [0, 0, 0]
    property var bottomMargins: [0, 0, 0]
    TabPageStack {
        anchors.fill: parent
        currentIndex: root.currentIndex
        Item { Loader { id: home; objectName: "branchHome"; source: root.sources[0]; anchors { fill: parent; topMargin: root.topMargins[0]; bottomMargin: root.bottomMargins[0] } } }
        Item { Loader { id: share; objectName: "branchShare"; source: root.sources[1]; anchors { fill: parent; topMargin: root.topMargins[1]; bottomMargin: root.bottomMargins[1] } } }
        Item { Loader { id: settings; objectName: "branchSettings"; source: root.sources[2]; anchors { fill: parent; topMargin: root.topMargins[2]; bottomMargin: root.bottomMargins[2] } } }
    }
    // For the tests: the current branch and which branches hold a page (1) or none yet (0).
    PlainText {
        objectName: "branchStackState"
        text: "current " + root.currentIndex + " built " + [home, share, settings].map(function (l) {
            return l.status === Loader.Ready ? 1 : 0
        }).join(" ")
        opacity: 0; width: 1; height: 1
    }
}
