#pragma once
// The "homePage" object the home views read: the tunnel's state, the connect button's look,
// the connected-time counter, the route line and the live traffic card's figures, and the
// press of the connect button, carried out by the home's connect controller through the VPN
// actions of the bridges.
#include <QColor>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <memory>
#include <vector>

#include "ui/home/page/home_connect.hpp"
#include "ui/home/page/home_shortcut.hpp"
#include "ui/home/page/onboarding_check.hpp"
#include "ui/home/page/home_texts.hpp"
#include "ui/home/page/power_switch.hpp"
#include "ui/shell/providers.hpp"

class QQmlEngine;

namespace tavo::ui {
class AppShell;
namespace bridges {
class AppBridges;
}

class HomePageModel : public QObject, private home::HomeConnectPort {
  Q_OBJECT
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(bool connectBusy READ connectBusy NOTIFY changed)
  Q_PROPERTY(double backdropLevel READ backdropLevel NOTIFY changed)
  Q_PROPERTY(QString connectLabel READ connectLabel NOTIFY changed)
  Q_PROPERTY(QColor connectBackground READ connectBackground NOTIFY changed)
  Q_PROPERTY(QColor connectLabelColor READ connectLabelColor NOTIFY changed)
  Q_PROPERTY(bool connectPulsing READ connectPulsing NOTIFY changed)
  Q_PROPERTY(bool showCounter READ showCounter NOTIFY changed)
  Q_PROPERTY(bool hovered READ hovered WRITE setHovered NOTIFY changed)
  Q_PROPERTY(bool showKeyHint READ showKeyHint NOTIFY changed)
  Q_PROPERTY(QString keyHint READ keyHint CONSTANT)
  Q_PROPERTY(QString elapsed READ elapsed NOTIFY elapsedChanged)
  Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
  Q_PROPERTY(bool statusLineGreen READ statusLineGreen NOTIFY changed)
  Q_PROPERTY(QString routeStatus READ routeStatus NOTIFY changed)
  // The route chip of the desktop's connect panel: text, picture ("auto", "flag", "globe" or
  // none) and flag code.
  Q_PROPERTY(QVariantMap routeChip READ routeChip NOTIFY changed)
  Q_PROPERTY(QString modeName READ modeName NOTIFY changed)
  Q_PROPERTY(QString downValue READ downValue NOTIFY trafficChanged)
  Q_PROPERTY(QString downUnit READ downUnit NOTIFY trafficChanged)
  Q_PROPERTY(QString upText READ upText NOTIFY trafficChanged)
  Q_PROPERTY(QString sessionText READ sessionText NOTIFY trafficChanged)
  Q_PROPERTY(QVariantList samples READ samples NOTIFY trafficChanged)
  Q_PROPERTY(QStringList reservedRates READ reservedRates NOTIFY trafficChanged)
  // The power switch of the mobile home: "off", "loadingBeginning", "loading", "loadingEnding", "on".
  Q_PROPERTY(QString switchStatus READ switchStatus NOTIFY switchChanged)
  Q_PROPERTY(int switchShakes READ switchShakes NOTIFY switchChanged)
  Q_PROPERTY(int switchBeginningPlays READ switchBeginningPlays NOTIFY switchChanged)
  Q_PROPERTY(int switchEndingPlays READ switchEndingPlays NOTIFY switchChanged)
  Q_PROPERTY(bool fastOffered READ fastOffered NOTIFY changed)
  // The mode menu's subtitles, translated.
  Q_PROPERTY(QString safeSubtitle READ safeSubtitle NOTIFY changed)
  Q_PROPERTY(QString fastSubtitle READ fastSubtitle NOTIFY changed)
  Q_PROPERTY(bool safeOffered READ safeOffered NOTIFY changed)
  Q_PROPERTY(bool showRegionLabels READ showRegionLabels NOTIFY changed)
  Q_PROPERTY(QString dockSafeLabel READ dockSafeLabel NOTIFY changed)
  Q_PROPERTY(QString dockFastLabel READ dockFastLabel NOTIFY changed)
  // The service's home notice (empty title and body: none), and the notice the detail page shows.
  Q_PROPERTY(bool hasNotice READ hasNotice NOTIFY noticeChanged)
  // The home celebrates: its fireworks show plays over the backdrop until the show ends.
  Q_PROPERTY(bool fireworks READ fireworks NOTIFY fireworksChanged)
  Q_PROPERTY(QString noticeTitle READ noticeTitle NOTIFY noticeChanged)
  Q_PROPERTY(QString noticeBody READ noticeBody NOTIFY noticeChanged)
  Q_PROPERTY(QString detailTitle READ detailTitle NOTIFY noticeChanged)
  Q_PROPERTY(QString detailHtml READ detailHtml NOTIFY noticeChanged)
  Q_PROPERTY(bool detailEmpty READ detailEmpty NOTIFY noticeChanged)
  Q_PROPERTY(QString detailUrl READ detailUrl NOTIFY noticeChanged)

 public:
  HomePageModel(AppShell& shell, bridges::AppBridges& bridges, QObject* parent = nullptr);
  ~HomePageModel() override;

  QString status() const;
  bool connectBusy() const { return controller_->connectBusy(); }
  double backdropLevel() const { return controller_->backdropLevel(); }
  QString connectLabel() const;
  QColor connectBackground() const { return QColor::fromRgba(look().background); }
  QColor connectLabelColor() const { return QColor::fromRgba(look().labelColor); }
  bool connectPulsing() const { return look().pulsing; }
  bool showCounter() const { return look().showCounter; }
  bool hovered() const { return hovered_; }
  void setHovered(bool v);
  bool showKeyHint() const { return look().showKeyHint; }
  QString keyHint() const { return QString::fromStdString(home::connectKeyHint(false)); }
  QString elapsed() const { return elapsed_; }
  QString statusLine() const;
  bool statusLineGreen() const;
  QString routeStatus() const { return QString::fromStdString(route_.statusText); }
  QVariantMap routeChip() const;
  // A tap on the route chip: the region list scrolls to the selected region.
  Q_INVOKABLE void requestSelectorScroll();
  QString modeName() const;
  QString downValue() const;
  QString downUnit() const;
  QString upText() const;
  QString sessionText() const;
  QVariantList samples() const;
  QStringList reservedRates() const;
  QString switchStatus() const;
  int switchShakes() const { return switch_ ? switch_->shakes() : 0; }
  int switchBeginningPlays() const { return switch_ ? switch_->beginningPlays() : 0; }
  int switchEndingPlays() const { return switch_ ? switch_->endingPlays() : 0; }
  bool fastOffered() const;
  QString safeSubtitle() const;
  QString fastSubtitle() const;
  bool safeOffered() const;
  bool showRegionLabels() const;
  QString dockSafeLabel() const;
  QString dockFastLabel() const;
  bool hasNotice() const { return notice_.has_value(); }
  bool fireworks() const { return fireworks_; }
  // Starts the fireworks show (a friend's invitation code taken from the home); the show's end
  // clears the flag again.
  Q_INVOKABLE void celebrate();
  Q_INVOKABLE void fireworksDone();
  QString noticeTitle() const { return notice_ ? QString::fromStdString(notice_->title) : QString(); }
  // The notice's Markdown as the banner's one line shows it: the rendered text, its blocks
  // joined by a blank (no markup; raw HTML stays the plain text it is, an image its alt text).
  QString noticeBody() const {
    return notice_ ? markdownLine(QString::fromStdString(notice_->content)) : QString();
  }
  QString detailTitle() const { return QString::fromStdString(detail_.title); }
  QString detailHtml() const;
  bool detailEmpty() const { return QString::fromStdString(detail_.content).trimmed().isEmpty(); }
  QString detailUrl() const { return QString::fromStdString(detail_.url); }
  // Markdown of the service as rich text without raw HTML or images.
  static QString safeMarkdownHtml(const QString& markdown);
  static QString markdownLine(const QString& markdown);

  // The home page shows (or no longer shows) on screen.
  Q_INVOKABLE void attachPage();
  Q_INVOKABLE void detachPage();
  // The connect button: connect while disconnected, else disconnect.
  Q_INVOKABLE void pressConnect();
  // A tap on the power switch.
  Q_INVOKABLE void tapSwitch();
  // The mode tiles.
  Q_INVOKABLE void selectMode(const QString& mode);
  // The mode dock: a tap beside its tiles flips the tiles' captions between the modes and their
  // lanes' regions; its measures for a collapse (0 open to 1 folded) and the tiles' centres.
  Q_INVOKABLE void toggleRegionLabels();
  Q_INVOKABLE QVariantMap dockGeometry(double collapse) const;
  Q_INVOKABLE QVariantMap dockCentres(bool rightToLeft) const;
  // The notice banner's tap: the detail page shows the home notice.
  Q_INVOKABLE void openNoticeDetail();
  // The phone home's application-library onboarding: the catalogue changed, a sheet or dialog
  // over the home opened or closed, the library the check opened closed.
  Q_INVOKABLE void catalogChanged() { onboarding_->schedule(false); }
  // The phone home's sheet: its first-launch animation ended (or none is due), and its page
  // state's requests for the check.
  Q_INVOKABLE void setFirstAnimationDone(bool done);
  Q_INVOKABLE void scheduleOnboarding(bool refreshCatalog) { onboarding_->schedule(refreshCatalog); }
  Q_INVOKABLE void setOverlayCount(int shown);
  Q_INVOKABLE void onboardingClosed();
  // The live traffic card's texts for given rates (MiB per second) and session amount (MiB),
  // as the card shows them connected or not: {downValue, downUnit, upText, sessionText}. For
  // the home cards preview.
  Q_INVOKABLE QVariantMap trafficTexts(bool connected, double downMib, double upMib, double sessionMib) const;

 signals:
  // The home page started (the first page attached): whoever keeps the invitation information
  // reloads it.
  void pageStarted();
  void changed();
  void elapsedChanged();
  void trafficChanged();
  // A fresh traffic state was taken in: slide the chart to it (the next serial of a run), or
  // show it at once (a serial that jumped).
  void trafficTaken(bool slide);
  void switchChanged();
  void noticeChanged();
  void fireworksChanged();
  // A pending home action "app:<id>": the page opens that application's route panel.
  void appRoutesRequested(const QString& name);
  // The onboarding check asks the phone home to open the application library.
  void onboardingRequested();

 private:
  home::ConnectButtonLook look() const;
  void onSnapshot();
  // The connection follow-up of a change of the runtime's status.
  void followConnectionStatus(ConnectStatus status);
  void onTraffic();
  void tick();
  // HomeConnectPort
  bool pageShown() override { return pages_ > 0; }
  bool signedIn() override;
  ConnectStatus connectStatus() override;
  std::optional<VpnMode> vpnMode() override;
  void goLocation(const std::string& location) override;
  void markTapStarted() override;
  void track(const std::string& event, const OrderedJson& params) override;
  std::shared_ptr<bridges::ConnectAttempt> startConnectAttempt(const std::string& abTest,
                                                               const std::string& clientValue) override;
  void finishConnectAttempt(bridges::ConnectAttempt& a, const bridges::VpnCommandResult& r) override;
  void failConnectAttempt(bridges::ConnectAttempt& a, const std::string& errorType) override;
  void connect(const bridges::TavoVpn::ConnectRequest& r, std::function<void(bridges::VpnCommandResult)> done) override;
  void disconnect(const bridges::TavoVpn::DisconnectRequest& r,
                  std::function<void(std::optional<std::string>)> done) override;
  void syncRules() override;
  RoutingFeatures routingFeatures() override;
  std::string laneCode(VpnMode mode) override;
  void switchMode(const bridges::TavoVpn::SwitchModeRequest& r) override;
  void bumpRevision() override;
  void trayBreathing(bool on) override;
  void refreshTray() override;
  void notice(const std::string& key, const std::optional<std::string>& message, const std::string& stage) override;

  // The pending home action's view of this page.
  class ShortcutPort final : public home::HomeShortcutPort {
   public:
    explicit ShortcutPort(HomePageModel& m) : m_(m) {}
    bool pageShown() override { return m_.pages_ > 0; }
    std::optional<std::string> takePending() override;
    std::optional<std::string> peekPending() override;
    bool signedIn() override { return m_.signedIn(); }
    void goLocation(const std::string& l) override { m_.goLocation(l); }
    RoutingFeatures routingFeatures() override { return m_.routingFeatures(); }
    void awaitPreload(std::function<void()> done) override;
    bool hasApp(const std::string& id) override;
    void openAppRoutes(const std::string& id) override;
    void disconnectFromHome(std::function<void()> done) override;
    void refreshConnection(std::function<void()> done) override;
    ConnectStatus connectStatus() override { return m_.connectStatus(); }
    void clickConnect() override;
    std::optional<VpnMode> vpnMode() override { return m_.vpnMode(); }
    void switchMode(VpnMode mode, std::function<void()> done) override;
    void bumpRevision() override { m_.bumpRevision(); }
    void errorNotice(const std::string& key) override { m_.notice(key, std::nullopt, {}); }
    void afterFrame(std::function<void()> fn) override;

   private:
    HomePageModel& m_;
  };

  // The onboarding check's view of this page.
  class OnboardingPort final : public home::OnboardingCheckPort {
   public:
    explicit OnboardingPort(HomePageModel& m) : m_(m) {}
    bool pageShown() override { return m_.pages_ > 0; }
    AppLibraryOnboardingCheck checkResult() override;
    void dropMark() override;
    bool mobileLayout() override;
    bool firstAnimationDone() override { return m_.firstAnimationDone_; }
    std::string routerLocation() override;
    bool somethingOver() override;
    AppCatalogStatus catalogStatus() override;
    void loadCatalog() override;
    void openLibrary(std::function<void()> closed) override;
    void afterFrame(std::function<void()> fn) override;

   private:
    QObject* library();
    HomePageModel& m_;
  };

  AppShell& shell_;
  bridges::AppBridges& bridges_;
  std::unique_ptr<home::HomeConnectController> controller_;
  ShortcutPort shortcutPort_{*this};
  OnboardingPort onboardingPort_{*this};
  std::unique_ptr<home::AppLibraryOnboarding> onboarding_;
  std::function<void()> onboardingClosed_;
  int overlays_ = 0;
  bool firstAnimationDone_ = true;  // the desktop and the landscape phone home have none
  std::unique_ptr<home::HomeShortcutRunner> shortcuts_;
  std::shared_ptr<home::PowerSwitch> switch_;
  std::vector<Subscription> subs_;
  Subscription trafficWatch_;
  home::RouteLine route_;
  std::optional<Notice> notice_;
  Notice detail_;
  home::TrafficIntake intake_;
  bool fireworks_ = false;
  ConnectStatus lastStatus_ = ConnectStatus::disconnected;
  std::int64_t lastToggle_ = 0, lastConnectRequest_ = 0;
  bool lastRegionLabels_ = false;
  QTimer timer_;
  QString elapsed_ = "00:00:00";
  bool hovered_ = false;
  int pages_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for the refreshes' late answers
};

// Makes the "homePage" object for QML. Call once, after register_home_types.
void register_home_page(AppShell& shell, bridges::AppBridges& bridges, QQmlEngine& engine);

}  // namespace tavo::ui
