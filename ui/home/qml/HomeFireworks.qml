import QtQuick
import Tavo.Kit 1.0
import ".."

// The home's fireworks layer, over the backdrop and under the content: it holds the show while
// the home celebrates and nothing otherwise. The show opens with its salvo of three shells
// once laid out; when the last spark is gone the home's flag clears and the layer empties.
Item {
    id: layer
    objectName: "homeFireworksLayer"
    Loader {
        anchors.fill: parent
        active: homePage.fireworks
        sourceComponent: FireworkView {
            id: show
            objectName: "homeFireworks"
            sizeFactor: 2
            onDone: homePage.fireworksDone()
            Timer { interval: 0; running: true; onTriggered: show.launchOpeningSalvo() }
        }
    }
    // For the tests: whether the show is on.
    PlainText { objectName: "homeFireworksState"; text: homePage.fireworks ? "running" : "idle"; opacity: 0; width: 1; height: 1 }
}
