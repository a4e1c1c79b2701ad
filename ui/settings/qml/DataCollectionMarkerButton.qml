import QtQuick
import ".."
import "../kit"

// Once a data-collection link left its marker: the marker as a text button that flips data
// collection (switching it on only by this press). No marker, no button (it takes no space).
Item {
    objectName: "dataCollectionMarker"
    property string label: settingsState.dataCollectionMarker
    visible: label === "data_c011ecti0n_0ff" || label === "data_c011ecti0n_0n"
    width: visible ? markerText.implicitWidth + 16 : 0
    height: 30
    Accessible.role: Accessible.Button
    Accessible.name: label
    PlainText {
        id: markerText
        anchors.centerIn: parent
        text: parent.label
        color: Theme.accent
        font.pixelSize: 13
        wrapMode: Text.NoWrap
    }
    MouseArea { anchors.fill: parent; cursorShape: Qt.PointingHandCursor; onClicked: settingsState.toggleDataCollection() }
}
