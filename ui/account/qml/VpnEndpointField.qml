import QtQuick
import ".."
import "../kit"

// The VPN endpoint field of the network settings: the tunnel's service endpoints, one numbered
// block per endpoint with its type and address parts, in an outlined read-only field labelled
// "custom_base_url_label" with the type in capitals, which the user can select and copy from;
// shown once it holds one (no empty box while nothing is held).
Item {
    id: root
    objectName: "vpnEndpointField"
    property string type: "vpn"  // the base address type the endpoints serve
    visible: account.networkEndpointsText !== ""  // no empty box while nothing is held
    width: parent.width
    height: visible ? fieldText.height + 30 : 0
    Rectangle {
        anchors.fill: parent
        anchors.topMargin: 8
        radius: 8
        color: "transparent"
        border.width: 1
        border.color: Theme.secondaryText
    }
    // The floating label on the outline's top edge, 10 in from the reading edge (anchors
    // mirror in a right-to-left language; a fixed x stays on the left).
    Rectangle {
        objectName: "vpnEndpointFieldLabelPlate"
        anchors.left: parent.left
        anchors.leftMargin: 10
        y: 0
        width: fieldLabel.implicitWidth + 8
        height: fieldLabel.implicitHeight
        color: Theme.pageSurface
        KitText {
            id: fieldLabel
            objectName: "vpnEndpointFieldLabel"
            anchors.horizontalCenter: parent.horizontalCenter
            text: shell.revision >= 0 ? shell.tr("custom_base_url_label", { type: root.type.toUpperCase() }) : ""
            textStyle: KitStyles.rowDetail
            color: Theme.secondaryText
        }
    }
    TextEdit {
        id: fieldText
        objectName: "vpnEndpointFieldText"
        x: 14; y: 22
        width: parent.width - 28
        text: account.networkEndpointsText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.WrapAnywhere
        // From the reading edge, as the endpoint cards above (the addresses themselves read
        // left to right).
        horizontalAlignment: TextEdit.AlignLeft
        color: "white"
        font.pixelSize: 14
    }
}
