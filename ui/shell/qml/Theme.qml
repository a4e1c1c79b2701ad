pragma Singleton
import QtQuick

QtObject {
    // One dark palette for every page and layout: the black page, the dark grey of the
    // sidebar and of grouped sections, the brand green as the theme's primary colour.
    readonly property color background: pageSurface
    readonly property color surface: groupSurface
    readonly property color primary: accent
    readonly property color text: "#FFFFFFFF"
    readonly property color muted: secondaryText

    // The kit's dark palette: white texts, the light label colour at 60 % and 30 %, the
    // accent green for what is selected, on or primary, red for destructive actions.
    readonly property color accent: Qt.rgba(0.086, 0.741, 0.549, 1)
    readonly property color destructive: "#FFFF453A"
    readonly property color label: "#FFEBEBF5"
    readonly property color secondaryText: Qt.rgba(0.922, 0.922, 0.961, 0.6)
    readonly property color tertiaryText: Qt.rgba(0.922, 0.922, 0.961, 0.3)
    readonly property color fill: Qt.rgba(0.463, 0.463, 0.502, 0.24)
    readonly property color pageSurface: "#FF000000"
    readonly property color groupSurface: "#FF1C1C1E"
    readonly property color cardSurface: "#FF2C2C2E"
    readonly property color raised: "#FF2C2C2E"
    readonly property color hairline: Qt.rgba(0.329, 0.329, 0.345, 0.6)
    readonly property color darkGrey: "#FF272727"
    readonly property color midGrey: "#FF5A5A5E"
    readonly property color lightGrey: "#FFB4B4B8"
    // Display face and the fallbacks that cover Thai, Arabic and CJK.
    readonly property string displayFont: "Inter"
    readonly property string bodyFont: "Inter"
}
