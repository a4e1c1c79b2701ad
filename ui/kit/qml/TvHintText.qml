import QtQuick
import ".."

PlainText { color: Theme.lightGrey; font.pixelSize: 13 }
