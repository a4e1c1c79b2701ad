import QtQuick
import ".."

// The terms-and-privacy line of the sign-in pages: "login_privacy" with its two placeholders
// replaced by the underlined terms and privacy links (or the "terms_privacy_agreement" form), centred;
// the links open the legal pages in the browser.
Text {
    objectName: "privacyLine"
    readonly property var privacy: shell.revision >= 0 ? account.privacyLine() : ({})
    function t(key) { return shell.revision >= 0 ? shell.tr(key) : "" }
    function esc(s) { return (s || "").replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;") }
    horizontalAlignment: Text.AlignHCenter
    wrapMode: Text.Wrap
    color: Theme.tertiaryText
    font.pixelSize: 12
    linkColor: "white"
    textFormat: Text.StyledText
    text: esc(privacy.before) + "<a href=\"terms_of_service\"><u>" + esc(t("terms")) + "</u></a>"
          + esc(privacy.between) + "<a href=\"privacy_term\"><u>" + esc(t("privacy")) + "</u></a>"
          + esc(privacy.after)
    onLinkActivated: function(link) { urlLauncher.launchUrl(settingsState.legalUrl(link)) }
    MouseArea { anchors.fill: parent; acceptedButtons: Qt.NoButton; cursorShape: parent.hoveredLink ? Qt.PointingHandCursor : Qt.ArrowCursor }
}
