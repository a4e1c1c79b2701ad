import QtQuick
import ".."

// The shared input pieces side by side, for the headless checks: the QR renewal line (counting
// and expired), the six-cell code entry with what it reported, the TV search field between two
// focusable neighbours, a focus card, and the search field of the library with a shortcut chip
// and its cancel button, beside a locked one.
Rectangle {
    id: gallery
    objectName: "tvInputsGallery"
    color: "black"
    property string edits: ""
    property int completions: 0
    property int searches: 0
    property int cardTaps: 0
    property string appEdits: ""
    property int cancels: 0

    Column {
        x: 40; y: 40
        spacing: 28
        Row {
            spacing: 24
            TvQrCountdown { objectName: "galleryCountdown"; text: "New code in 2:06" }
            TvQrCountdown { objectName: "galleryCountdownExpired"; text: "" }
        }
        CodeCellEntry {
            id: code
            inputName: "galleryCodeInput"
            fillRow: true
            onEdited: function(text) { gallery.edits += (gallery.edits === "" ? "" : ",") + text }
            onCompleted: function(text) { gallery.completions += 1 }
            cell: Rectangle {
                objectName: "galleryCodeCell"
                width: 52; height: 64; radius: 10
                color: Theme.darkGrey
                border.width: code.entryFocused && index === code.inputItem.text.length ? 2 : 0
                border.color: "white"
                PlainText {
                    anchors.centerIn: parent
                    text: code.inputItem.text.length > index ? code.inputItem.text.charAt(index) : ""
                    color: "white"; font.pixelSize: 28
                }
            }
        }
        PlainText {
            objectName: "galleryCodeLog"
            text: "edits " + gallery.edits + " completed " + gallery.completions
            color: Theme.lightGrey
        }
        Row {
            spacing: 16
            Rectangle {
                id: leftNeighbour
                objectName: "galleryLeft"
                width: 80; height: 38; radius: 19
                activeFocusOnTab: true
                color: activeFocus ? "white" : Theme.darkGrey
            }
            TvSearchField {
                id: search
                inputName: "gallerySearchInput"
                hint: "Search"
                KeyNavigation.left: leftNeighbour
                KeyNavigation.right: rightNeighbour
                onSubmitted: gallery.searches += 1
            }
            Rectangle {
                id: rightNeighbour
                objectName: "galleryRight"
                width: 80; height: 38; radius: 19
                activeFocusOnTab: true
                color: activeFocus ? "white" : Theme.darkGrey
            }
        }
        PlainText {
            objectName: "gallerySearchLog"
            text: "query " + search.text + " submitted " + gallery.searches
            color: Theme.lightGrey
        }
        Row {
            spacing: 16
            AppSearchField {
                id: appSearch
                inputName: "galleryAppInput"
                width: 420
                hint: "Search apps"
                cancellable: true
                trailing: Component { ShortcutKeyCap { objectName: "galleryChip"; text: "Ctrl K" } }
                onEdited: function(text) { gallery.appEdits += "[" + text + "]" }
                onCancelled: gallery.cancels += 1
            }
            AppSearchField {
                inputName: "galleryLockedInput"
                width: 300
                text: "fixed"
                locked: true
                error: "wrong"
            }
        }
        PlainText {
            objectName: "galleryAppLog"
            text: "edits " + gallery.appEdits + " cancels " + gallery.cancels
            color: Theme.lightGrey
        }
        FocusCard {
            objectName: "galleryFocusCard"
            decorated: true
            width: 420; height: 64
            onTapped: gallery.cardTaps += 1
            Rectangle { anchors.fill: parent; radius: 14; color: Theme.darkGrey; z: -1 }
            PlainText {
                objectName: "galleryFocusCardTaps"
                anchors.centerIn: parent
                text: "taps " + gallery.cardTaps
                color: "white"
            }
        }
    }
}
