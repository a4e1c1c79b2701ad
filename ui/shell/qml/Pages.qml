pragma Singleton
import QtQuick

QtObject {
    readonly property var known: ["SplashPage",
        "MustUpdatePage", "UnavailableCountryPage", "RouterErrorView",
        "LanguageSelectPage"]
    // Pages that live with their area's QML (qrc:/qml/<area>/).
    readonly property var areaPages: ({ "DeleteAccountPage": "account/", "TvDeleteAccountPage": "account/",
                                             "SignInChoicePage": "account/", "TvSignInPage": "account/", "EmailEntryPage": "account/", "EmailCodePage": "account/",
                                             "SharePage": "account/", "TvScanPage": "account/", "ProfilePage": "account/", "DesktopProfilePage": "account/",
                                             "NetworkSettingPage": "account/",
                                             "DesktopHomePage": "home/",
                                             "TvAppsPage": "skeins/", "TvAddAppPage": "skeins/", "TvHomePage": "skeins/", "TvRegionListPage": "skeins/", "HomePage": "home/",
                                             "NotificationDetailPage": "home/",
                                             "ConnectionsViewerPage": "diagnostics/",
                                             "LogViewPage": "diagnostics/",
                                             "ReportPage": "diagnostics/", "TvReportPage": "diagnostics/",
                                             "DebugToolsPage": "diagnostics/",
                                             "VpnConfigPromptPage": "settings/", "VpnConfigRetryPage": "settings/",
                                             "SettingPage": "settings/", "SettingsTabPage": "settings/", "TvSettingsPage": "settings/",
                                             "AboutPage": "settings/", "HelpPage": "settings/",
                                             "AcknowledgementsPage": "settings/", "AcknowledgementItemPage": "settings/",
                                             "LegalDocumentPage": "settings/" })
    function sourceFor(page) {
        if (areaPages[page] !== undefined) return areaPages[page] + page + ".qml"
        return known.indexOf(page) >= 0 ? "pages/" + page + ".qml" : "pages/GenericPage.qml"
    }
}
