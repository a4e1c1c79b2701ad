import QtQuick
import ".."
import "../kit"

// The sign-in page on tablets and split windows: the intro's background over the whole screen,
// a vertical pager of three large slides with their page dots, and the sign-in methods embedded
// (no next-slide hint). In portrait the slides fill the screen and the dots and the methods stand
// at the bottom; in landscape the slides take the left half (their dots near its bottom) and the
// methods are centred in the right half. The logo is at the top left, the close button (skip) at
// the top right. The pager keeps its slide when the layout turns.
Item {
    id: layout
    objectName: "tabletIntroLayout"
    property string appLayout: "tabletPortrait"
    property Component panel: null
    signal skip()
    readonly property bool landscape: appLayout === "tabletLandscape" || appLayout === "splitLandscape"
    function t(key) { return shell.revision >= 0 ? shell.tr(key) : "" }
    readonly property int currentPage: pager.height > 0 ? Math.round((pager.contentY - pager.originY) / pager.height) : 0
    function select(n) {
        slide.to = pager.originY + n * pager.height
        slide.restart()
    }

    Image {
        objectName: "introBackground"
        anchors.fill: parent
        source: "qrc:/assets/images/login/background.webp"
        fillMode: Image.PreserveAspectCrop
    }
    // The slides: the whole screen in portrait (their text above the bottom block), the left
    // half in landscape.
    ListView {
        id: pager
        objectName: "introPager"
        anchors { left: parent.left; top: parent.top; bottom: parent.bottom }
        width: layout.landscape ? parent.width / 2 : parent.width
        clip: true
        orientation: ListView.Vertical
        snapMode: ListView.SnapOneItem
        boundsBehavior: Flickable.StopAtBounds
        model: [["intro_description", ""], ["travel_digitally", "travel_digitally_description"], ["total_privacy", "total_privacy_description"]]
        // Turning the tablet keeps the slide shown.
        onHeightChanged: if (!slide.running) contentY = originY + layout.currentPage * height
        NumberAnimation { id: slide; target: pager; property: "contentY"; duration: 500; easing.type: Easing.BezierSpline; easing.bezierCurve: [0.42, 0, 0.58, 1, 1, 1] }
        delegate: Item {
            width: pager.width; height: pager.height
            Column {
                x: (parent.width - width) / 2
                y: layout.landscape ? (parent.height - height) / 2
                                    : Math.max(96, (parent.height - bottomBlock.height - 48 - height) / 2)
                width: Math.min(parent.width - 96, 560)
                spacing: 18
                KitText {
                    objectName: "introSlideTitle_" + index
                    width: parent.width
                    text: layout.t(modelData[0]); font.pixelSize: 36; font.weight: Font.Bold; color: "white"
                    horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; maximumLineCount: 5
                }
                KitText {
                    visible: modelData[1] !== ""
                    width: parent.width
                    text: modelData[1] !== "" ? layout.t(modelData[1]) : ""; font.pixelSize: 18; color: Theme.lightGrey
                    horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; maximumLineCount: 5
                }
            }
        }
    }
    IntroPageDots {
        id: dots
        current: layout.currentPage
        onSelected: function(n) { layout.select(n) }
        anchors.horizontalCenter: pager.horizontalCenter
        y: layout.landscape ? parent.height - height - 40 : bottomBlock.y - height - 16
    }
    // The embedded methods: at the bottom in portrait, centred in the right half in landscape.
    Item {
        id: bottomBlock
        width: layout.landscape ? parent.width / 2 : parent.width
        height: methods.height
        x: layout.landscape ? parent.width / 2 : 0
        y: layout.landscape ? (parent.height - height) / 2 : parent.height - height - 40
        Loader {
            id: methods
            objectName: "tabletSignInPanel"
            width: Math.min(parent.width - 96, 420)
            anchors.horizontalCenter: parent.horizontalCenter
            sourceComponent: layout.panel
            onLoaded: item.width = Qt.binding(function() { return width })
        }
    }
    Image {
        objectName: "introLogo"
        anchors { left: parent.left; top: parent.top; leftMargin: 32; topMargin: 32 }
        width: 140; height: 48.15
        source: "qrc:/assets/images/logo.png"
        sourceSize: Qt.size(420, 144)
        fillMode: Image.PreserveAspectFit
    }
    CloseIconButton {
        objectName: "signInClose"
        anchors { top: parent.top; right: parent.right; margins: 24 }
        onPressed: layout.skip()
    }
}
