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
        id: bodyFlick
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        contentHeight: body.height
        clip: true
        ConstrainedPageBody {
            id: body
            // 640 of content at most.
            width: bodyFlick.width
            height: Math.max(bodyFlick.height, implicitHeight)
            topPadding: 0
            bottomPadding: 48
            GroupedSection {
                id: group
                objectName: "languageList"
                width: parent.width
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
}
