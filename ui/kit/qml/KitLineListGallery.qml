import QtQuick
import ".."

// Ten thousand log lines in the virtual line list, wrapped on the left and single-line on
// the right, for the headless screenshots.
Rectangle {
    id: gallery
    objectName: "kitLineListGallery"
    color: Theme.pageSurface
    readonly property var logLines: {
        const out = []
        for (let i = 10000; i >= 1; --i) {
            out.push("2026-12-17 08:00:" + String(i % 60).padStart(2, "0") + " [Transport] line " + i
                     + (i % 7 === 0 ? " with a longer tail that wraps onto a second row when the column is narrow enough to need it" : ""))
        }
        return out
    }
    Row {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 12
        VirtualLineListView {
            objectName: "wrappedLines"
            width: (parent.width - 12) / 2
            height: parent.height
            lines: gallery.logLines
            fontSize: 13
        }
        VirtualLineListView {
            objectName: "singleLines"
            width: (parent.width - 12) / 2
            height: parent.height
            lines: gallery.logLines
            fontSize: 13
            singleLine: true
        }
    }
}
