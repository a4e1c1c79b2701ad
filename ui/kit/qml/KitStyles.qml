pragma Singleton
import QtQuick

// The kit's shared text metrics (size, weight, line height, letter spacing) and sizes.
QtObject {
    readonly property var buttonLabel: ({ size: 17, weight: Font.DemiBold, lineHeight: 22 / 17, spacing: -0.43 })
    readonly property var rowTitle: ({ size: 17, weight: Font.Normal, lineHeight: 22 / 17, spacing: -0.43 })
    readonly property var rowDetail: ({ size: 15, weight: Font.Normal, lineHeight: 20 / 15, spacing: -0.23 })
    readonly property var footnote: ({ size: 13, weight: Font.Normal, lineHeight: 18 / 13, spacing: -0.08 })
    // Animations use this cubic unless a control names another.
    readonly property var easeInOut: [0.42, 0, 0.58, 1, 1, 1]
    readonly property real tvFocusScale: 1.06
}
