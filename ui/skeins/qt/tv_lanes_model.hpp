#pragma once
// The "tvLanes" object: the TV home (its two views, the connect card, the quick-connect row of
// the shown lane with each region's latency, the quick applications) and the TV region page
// of "/node_select" (a lane's cards, their filters and latencies). Each page has its own lane
// speed test; picks go through the bridges' VPN actions.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/shell/localisation.hpp"
#include "ui/shell/providers.hpp"
#include "ui/skeins/tv/tv_lanes.hpp"

class QQmlEngine;

namespace tavo::ui {
class AppShell;
namespace bridges {
class AppBridges;
}
namespace home {
class RuntimeScheduler;
namespace regions {
class RegionProbes;
struct SpeedTestReport;
struct ProbeAuthContext;
}  // namespace regions
}  // namespace home
}  // namespace tavo::ui

namespace tavo::ui::skeins {

class TvLanesModel : public QObject, private TvLaneSelectPort {
  Q_OBJECT
  // TV home.
  Q_PROPERTY(QString view READ view NOTIFY changed)
  Q_PROPERTY(bool safeOffered READ safeOffered NOTIFY changed)
  Q_PROPERTY(bool fastOffered READ fastOffered NOTIFY changed)
  Q_PROPERTY(bool international READ international NOTIFY changed)
  Q_PROPERTY(bool appsOn READ appsOn NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(QString activeMode READ activeMode NOTIFY changed)
  Q_PROPERTY(QVariantMap card READ card NOTIFY changed)
  Q_PROPERTY(QString hintRow READ hintRow NOTIFY changed)
  Q_PROPERTY(QString hintText READ hintText NOTIFY changed)
  Q_PROPERTY(bool autoSelected READ autoSelected NOTIFY changed)
  Q_PROPERTY(QVariantList quickRegions READ quickRegions NOTIFY changed)
  Q_PROPERTY(QVariantList quickApps READ quickApps NOTIFY changed)
  Q_PROPERTY(bool homeTesting READ homeTesting NOTIFY changed)
  // The service places the user in China or Russia (the fast mode's description differs).
  // The fast mode's description key, by the international lane and the configured region.
  Q_PROPERTY(QString fastDescriptionKey READ fastDescriptionKey NOTIFY changed)
  // TV region page.
  Q_PROPERTY(QString pageLane READ pageLane NOTIFY changed)
  Q_PROPERTY(QString pageApp READ pageApp NOTIFY changed)
  Q_PROPERTY(QString pageFilter READ pageFilter NOTIFY changed)
  Q_PROPERTY(QString pageQuery READ pageQuery WRITE setPageQuery NOTIFY changed)
  Q_PROPERTY(QVariantList pageCards READ pageCards NOTIFY changed)
  Q_PROPERTY(QString pageEmptyText READ pageEmptyText NOTIFY changed)
  Q_PROPERTY(bool pageTesting READ pageTesting NOTIFY changed)

 public:
  TvLanesModel(AppShell& shell, bridges::AppBridges& bridges, home::RuntimeScheduler& sched,
               home::regions::RegionProbes* probes, QObject* parent = nullptr);
  ~TvLanesModel() override;

  QString view() const;
  bool safeOffered() const;
  bool fastOffered() const;
  bool international() const;
  bool appsOn() const;
  bool busy() const { return busy_; }
  QString status() const;
  // "safe" or "fast" while connected in that mode, else "".
  QString activeMode() const;
  // {title, titleTone (grey, white, green), headline, subtitle, subtitleTail, flagCode,
  //  showFlag, primaryLabel, primaryKind, secondLabel ("" for none), glow}
  QVariantMap card() const;
  // The time connected, hh:mm:ss, as the home's counter shows it (read each second).
  Q_INVOKABLE QString elapsedText() const;
  QString hintRow() const { return QString::fromStdString(hintRow_); }
  QString hintText() const;
  bool autoSelected() const;
  // [{code, title, selected, status, latencyMs}]
  QVariantList quickRegions() const;
  // [{name, iconUrl}]
  QVariantList quickApps() const;
  bool homeTesting() const;
  QString fastDescriptionKey() const;

  QString pageLane() const { return QString::fromStdString(std::string(valueName(pageLane_))); }
  QString pageApp() const { return QString::fromStdString(pageApp_); }
  QString pageFilter() const;
  QString pageQuery() const { return QString::fromStdString(pageQuery_); }
  void setPageQuery(const QString& q);
  // [{code, kind, title, favorite, selected, hint, status, latencyMs}]
  QVariantList pageCards() const;
  QString pageEmptyText() const;
  bool pageTesting() const;

  // ---- TV home ----
  // The page shows with the route's "view" query; hidden when it goes.
  Q_INVOKABLE void homeShown(const QString& routeView);
  Q_INVOKABLE void homeHidden();
  // A mode tab took the focus: its view is shown.
  Q_INVOKABLE void chooseView(const QString& view);
  // The connect card's button.
  Q_INVOKABLE void pressPrimary();
  // The location button and "quick-more": the lane's region page.
  Q_INVOKABLE void openLaneSelect();
  // OK on a quick tile (the Auto tile has the code "intelligent").
  Q_INVOKABLE void pressQuick(const QString& code, const QString& label);
  // Holding OK on a region tile.
  Q_INVOKABLE void holdQuick(const QString& code);
  // A tile took or lost the focus: the row's hint.
  Q_INVOKABLE void setRowHint(const QString& row, const QString& key);
  Q_INVOKABLE void clearRowHint(const QString& row);
  Q_INVOKABLE void openSettings();
  // "app-more": "/tv_apps" (signed out "/login").
  Q_INVOKABLE void openAllApps();
  // An application tile: true when its route panel may open (signed out "/login").
  Q_INVOKABLE bool mayOpenApp();

  // ---- TV region page ----
  Q_INVOKABLE void pageShown();
  Q_INVOKABLE void pageHidden();
  Q_INVOKABLE void setPageFilter(const QString& filter);
  // OK on a card, holding OK on a card.
  Q_INVOKABLE void pickCard(const QString& code);
  Q_INVOKABLE void holdCard(const QString& code);
  // The back control, or a pick that took: once.
  Q_INVOKABLE void leavePage();
  // The detail panel closed: true when it changed the lane's node (the page then leaves).
  Q_INVOKABLE void detailClosed(bool result);

 signals:
  void changed();
  // The region detail panel of a lane's region opens.
  void detailRequested(const QString& code, const QString& lane);

 private:
  // TvLaneSelectPort
  bool signedIn() override;
  void goLogin() override;
  bool mounted() override { return true; }
  const VpnSnapshot& snapshot() override;
  void connect(TvRegionLane lane, const std::string& code, const std::string& label, const std::string& app,
               std::function<void(RegionSelectResult)> done) override;
  void showSelectFailed() override;

  std::shared_ptr<TvRegionSpeedTest> makeTest(bool home);
  std::vector<TvSpeedRegion> testRegions(bool home) const;
  std::optional<TvRegionLane> homeLane() const;
  // The lane's regions of the quick-connect row, at most eight.
  std::vector<VpnRegion> quickRegionsOf(TvRegionLane lane) const;
  TvModeView shownView() const;
  std::vector<RegionListTile> pageEntries() const;
  const VpnRegion* findRegion(TvRegionLane lane, const std::string& app, const std::string& code) const;
  QVariantMap speedOf(const std::shared_ptr<TvRegionSpeedTest>& test, TvRegionLane lane, const std::string& code) const;
  std::string text(const std::string& key) const;
  std::string text(const std::string& key, const TextParams& params) const;
  std::string regionLabel() const;
  void setBusy(bool v);
  void openDetail(TvRegionLane lane, const std::string& code);

  AppShell& shell_;
  bridges::AppBridges& bridges_;
  home::RuntimeScheduler& sched_;
  home::regions::RegionProbes* probes_;
  // TV home.
  bool homeShown_ = false;
  std::uint64_t homeVisit_ = 0, pageVisit_ = 0;
  std::string routeView_;
  std::optional<TvModeView> chosen_;
  bool busy_ = false;
  std::string hintRow_, hintKey_;
  std::shared_ptr<TvRegionSpeedTest> homeTest_;
  // TV region page.
  bool pageShown_ = false, leaving_ = false;
  TvRegionLane pageLane_ = TvRegionLane::global;
  std::string pageApp_;
  TvLocationFilter filter_ = TvLocationFilter::all;
  std::string pageQuery_;
  std::shared_ptr<TvRegionSpeedTest> pageTest_;
  std::vector<Subscription> subs_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Makes the "tvLanes" object for QML. Call after register_region_probes.
void register_tv_lanes(AppShell& shell, bridges::AppBridges& bridges, QQmlEngine& engine);

}  // namespace tavo::ui::skeins
