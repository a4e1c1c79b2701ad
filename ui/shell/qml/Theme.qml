pragma Singleton
import QtQuick

QtObject {
    readonly property color background: "#FF0E1220"
    readonly property color surface: "#FF181D2E"
    readonly property color primary: "#FF4C7DFF"
    readonly property color text: "#FFFFFFFF"
    readonly property color muted: "#FF9AA3B8"
}
