import QtQuick
import Tavo.Kit 1.0

// The player of one animation file of "assets/images/lottie/", given by `name`: the kit's
// animated-vector view keeps the time (a play asked for before the file has loaded, half speed
// unless `fullSpeed`, reverse, repeat, stop, `finished` at each last or first frame) and shows
// the error-outline box with its log line for a file that cannot be loaded; Qt Lottie draws the
// frame it names. A file the renderer refuses, or no renderer installed, counts as a file that
// cannot be loaded.
AnimatedVector {
    id: root
    Loader {
        id: frames
        anchors.fill: parent
        active: root.loaded && !root.failed
        source: "LottieFrames.qml"
        onStatusChanged: if (status === Loader.Error) root.renderFailed("the vector renderer (Qt Lottie) is not installed")
    }
    Binding { target: frames.item; property: "source"; value: root.source; when: frames.status === Loader.Ready }
    Binding { target: frames.item; property: "frame"; value: root.frame; when: frames.status === Loader.Ready }
    Connections {
        target: frames.status === Loader.Ready ? frames.item : null
        function onFailed(error) { root.renderFailed(error) }
    }
}
