pragma Singleton
import QtQuick

QtObject {
    readonly property var known: ["SplashPage", "SignInChoicePage", "EmailEntryPage", "EmailCodePage",
        "DesktopHomePage", "HomePage", "MustUpdatePage", "UnavailableCountryPage", "RouterErrorView",
        "LanguageSelectPage"]
    function sourceFor(page) {
        return known.indexOf(page) >= 0 ? "pages/" + page + ".qml" : "pages/GenericPage.qml"
    }
}
