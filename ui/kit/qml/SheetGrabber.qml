import QtQuick

// The grab bar of a sheet: 36 by 5, corners rounded by 2.5, white-blue at 30 %.
Rectangle {
    width: 36; height: 5
    radius: 2.5
    color: Qt.rgba(0.92, 0.95, 1, 0.3)
}
