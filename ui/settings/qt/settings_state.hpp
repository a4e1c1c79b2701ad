#pragma once
// The settings pages inside App: the object "settingsState" that the settings, language,
// about, legal, acknowledgement, help and unavailable-region pages read and act through.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <map>
#include <memory>
#include <string>

#include "ui/settings/settings_pages.hpp"

class QQmlEngine;

namespace tavo::ui {
class AppShell;
namespace bridges {
class AppBridges;
}

namespace settings {

class SettingsState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(QString email READ email NOTIFY changed)
  Q_PROPERTY(bool debugTools READ debugTools NOTIFY changed)
  Q_PROPERTY(bool connected READ connected NOTIFY changed)
  Q_PROPERTY(bool networkLock READ networkLock NOTIFY changed)
  Q_PROPERTY(bool socks5Enabled READ socks5Enabled NOTIFY changed)
  Q_PROPERTY(bool meshEnabled READ meshEnabled NOTIFY changed)
  Q_PROPERTY(bool showLiveTraffic READ showLiveTraffic NOTIFY changed)
  Q_PROPERTY(QStringList rows READ rows NOTIFY changed)
  Q_PROPERTY(QStringList tvItems READ tvItems NOTIFY changed)
  Q_PROPERTY(QString socks5Runtime READ socks5Runtime NOTIFY changed)
  Q_PROPERTY(bool socks5HasAddresses READ socks5HasAddresses NOTIFY changed)
  Q_PROPERTY(QStringList socks5Usable READ socks5Usable NOTIFY changed)
  Q_PROPERTY(QStringList socks5Unusable READ socks5Unusable NOTIFY changed)
  Q_PROPERTY(QStringList socks5TvUsable READ socks5TvUsable NOTIFY changed)
  Q_PROPERTY(QStringList socks5TvUnusable READ socks5TvUnusable NOTIFY changed)
  Q_PROPERTY(QString meshCard READ meshCard NOTIFY changed)
  Q_PROPERTY(QString meshAddress READ meshAddress NOTIFY changed)
  Q_PROPERTY(QString version READ version NOTIFY changed)
  Q_PROPERTY(QString buildNumber READ buildNumber NOTIFY changed)
  Q_PROPERTY(bool canUpgrade READ canUpgrade NOTIFY changed)
  Q_PROPERTY(QVariantList languages READ languages NOTIFY changed)
  Q_PROPERTY(QString languageLabel READ languageLabel NOTIFY changed)
  Q_PROPERTY(QVariantList acknowledgements READ acknowledgements CONSTANT)
  Q_PROPERTY(QVariantList faq READ faq NOTIFY changed)
  Q_PROPERTY(int unlockCount READ unlockCount NOTIFY changed)
  // The data-collection link's marker ("" until a link set one): the header's button shows it.
  Q_PROPERTY(QString dataCollectionMarker READ dataCollectionMarker NOTIFY changed)

 public:
  SettingsState(AppShell& shell, bridges::AppBridges* bridges, QObject* parent = nullptr);
  ~SettingsState() override;

  bool signedIn() const;
  QString email() const;
  bool debugTools() const;
  bool connected() const;
  bool networkLock() const;
  bool socks5Enabled() const;
  bool meshEnabled() const;
  bool showLiveTraffic() const;
  QStringList rows() const;
  QStringList tvItems() const;
  QString socks5Runtime() const;
  bool socks5HasAddresses() const;
  QStringList socks5Usable() const;
  QStringList socks5Unusable() const;
  QStringList socks5TvUsable() const;
  QStringList socks5TvUnusable() const;
  QString meshCard() const;
  QString meshAddress() const;
  QString version() const;
  QString buildNumber() const;
  bool canUpgrade() const;
  QVariantList languages() const;
  QString languageLabel() const;
  QVariantList acknowledgements() const;
  QVariantList faq() const;
  int unlockCount() const { return unlock_ ? unlock_->count() : 0; }

  // The settings page is shown or left: while shown it keeps the network lock in step.
  QString dataCollectionMarker() const;
  Q_INVOKABLE void pageShown(bool shown);
  // The TV list's current row: the wished one while offered, else the account row.
  Q_INVOKABLE QString tvCurrentItem(const QString& wished) const;
  Q_INVOKABLE void switchSocks5(bool enabled);
  // The TV tile: no loading overlay.
  Q_INVOKABLE void switchSocks5Tv(bool enabled);
  Q_INVOKABLE void switchMesh(bool enabled);
  Q_INVOKABLE void switchNetworkLock(bool enabled);
  Q_INVOKABLE void switchLiveTraffic(bool enabled);
  Q_INVOKABLE void openBlockList();
  // The marker button's press: the other marker, and the tunnel's data collection to match.
  Q_INVOKABLE void toggleDataCollection();
  // Copies a line to the clipboard and shows the notice when the page is still shown.
  Q_INVOKABLE void copyLine(const QString& text, const QString& noticeKey);
  Q_INVOKABLE void selectLanguage(const QString& locale);
  // The about page's logo: true when this tap opens the code prompt.
  Q_INVOKABLE bool logoTapped();
  // The prompt's answer: the entered text, or undefined when cancelled.
  Q_INVOKABLE void debugCodeEntered(const QVariant& code);
  Q_INVOKABLE void openUpgradeLink();
  Q_INVOKABLE QString legalUrl(const QString& name) const;
  Q_INVOKABLE QString supportMailto() const;
  // The help centre's web address (the TV help panel shows it as a QR code).
  Q_INVOKABLE QString helpCentreUrl() const;
  Q_INVOKABLE QVariantMap acknowledgement(const QString& package) const;
  // Loads the licence text of a package (the page's load step); licenceChanged follows.
  Q_INVOKABLE void loadLicence(const QString& package);
  Q_INVOKABLE QString licenceText(const QString& package) const;
  Q_INVOKABLE bool licenceLoading(const QString& package) const;
  // The TV legal document: starts a download unless one runs; legalChanged follows.
  Q_INVOKABLE void loadLegalDocument(const QString& name);
  Q_INVOKABLE QVariantMap legalDocument(const QString& name) const;
  Q_INVOKABLE void retryRegionCheck();

 signals:
  void changed();
  void licenceChanged();
  void legalChanged();

 private:
  void notify();
  Socks5Deps socks5Deps();
  QStringList socks5Lines(bool usable, bool withScheme) const;
  void download(const std::string& url, std::int64_t requestMs, std::int64_t totalMs,
                std::function<void(std::optional<std::string> text, std::optional<int> status)> done);

  AppShell& shell_;
  bridges::AppBridges* bridges_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<DebugUnlockCounter> unlock_;
  bool pageShown_ = false;
  struct Licence {
    bool loading = false;
    std::string text;
    // The text is the failure line: the next visit reads the address again.
    bool failed = false;
  };
  std::map<std::string, Licence> licences_;
  struct LegalDoc {
    bool loading = false;
    std::optional<std::string> text;
    std::optional<std::string> error;
  };
  std::map<std::string, LegalDoc> legal_;
};

// Builds "settingsState" and hands it to QML. Call once, after the home types.
void register_settings_state(AppShell& shell, bridges::AppBridges& bridges, QQmlEngine& engine);

}  // namespace settings
}  // namespace tavo::ui
