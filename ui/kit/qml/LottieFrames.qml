import QtQuick
import Qt.labs.lottieqt 1.0

// The frames of one animation file drawn by Qt Lottie: the frame `frame` of the file at
// `source`, its picture fitted into this item and centred. The player (GlobalLottie) keeps the
// time and names the frame; a file the renderer refuses is reported through `failed`.
Item {
    id: root
    property url source
    property int frame: 0
    signal failed(string error)
    readonly property bool ready: lottie.status === LottieAnimation.Ready

    LottieAnimation {
        id: lottie
        objectName: "lottieFrames"
        // The renderer sizes itself to the file's own width and height; the scale fits that
        // picture into the player.
        readonly property real fit: width > 0 && height > 0 ? Math.min(root.width / width, root.height / height) : 1
        source: root.source
        autoPlay: false
        quality: LottieAnimation.HighQuality
        transformOrigin: Item.TopLeft
        scale: fit
        x: (root.width - width * fit) / 2
        y: (root.height - height * fit) / 2
        onStatusChanged: {
            if (status === LottieAnimation.Ready) gotoAndStop(root.frame)
            else if (status === LottieAnimation.Error) root.failed("the file could not be read as an animation")
        }
    }
    onFrameChanged: if (ready) lottie.gotoAndStop(frame)
}
