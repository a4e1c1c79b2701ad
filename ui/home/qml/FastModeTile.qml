import QtQuick

// The mode dock's fast-mode tile: the mode tile of the advance mode.
ModeTile {
    mode: "advance"
}
