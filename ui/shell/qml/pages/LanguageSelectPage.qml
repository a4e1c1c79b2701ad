import QtQuick
import ".."
import "../kit"

// The language page: follow the system first, then every offered language; the current
// choice carries a green mark. Choosing one (the current one too) applies it and refreshes
// the regions and the configuration.
PageBase {
    id: page
    pageName: "LanguageSelectPage"
    color: Theme.pageSurface
    function t(key) { return shell.revision >= 0 ? shell.tr(key) : "" }
    PageTopBar {
        id: bar
        objectName: "languageTopBar"
        width: parent.width
        title: page.t("app_language")
        onBack: shell.go("/setting")
    }
    Flickable {
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        contentHeight: group.height + 48
        clip: true
        GroupedSection {
            id: group
            objectName: "languageList"
            width: Math.min(640, page.width - 32)
            x: (page.width - width) / 2
            Repeater {
                model: settingsState.languages
                delegate: ListRow {
                    objectName: "languageChoice_" + (modelData.locale === "" ? "system" : modelData.locale)
                    title: modelData.label
                    checkColor: Theme.accent
                    checked: modelData.current
                    reserveCheckSpace: true
                    onTapped: settingsState.selectLanguage(modelData.locale)
                }
            }
        }
    }
}
