import QtQuick

// The mode dock's safe-mode tile: the mode tile of the global mode.
ModeTile {
    mode: "global"
}
