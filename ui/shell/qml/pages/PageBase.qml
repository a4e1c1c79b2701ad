import QtQuick
import ".."

Rectangle {
    id: page
    objectName: "page"
    property string pageName: shell.page
    color: Theme.background
}
