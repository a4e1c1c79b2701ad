#pragma once
// The "regionNodeSheet" object: the node sheet of one region of the lane in use, with each
// node's latency as the run measures it (through the core's probe table), the access latency
// of the network, and the refresh button's run. Opened in a lane (the TV region panel) it is
// the panel's node choice too: the automatic row and the node rows with the node the lane
// uses marked, the picks and the favourite mark; a pick that took closes it with true.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <memory>
#include <optional>

#include "ui/home/regions/node_check.hpp"
#include "ui/home/regions/pick_actions.hpp"
#include "ui/home/regions/probes.hpp"
#include "ui/home/regions/qt/shell_pick_port.hpp"
#include "ui/shell/providers.hpp"

class QQmlEngine;

namespace tavo::ui {
class AppShell;
namespace bridges {
class AppBridges;
}
}  // namespace tavo::ui

namespace tavo::ui::home::regions {

class RegionProbes;

class RegionNodeSheetModel : public QObject, private NodeCheckPort {
  Q_OBJECT
  Q_PROPERTY(bool shown READ shown NOTIFY sheetChanged)
  Q_PROPERTY(QString regionCode READ regionCode NOTIFY sheetChanged)
  Q_PROPERTY(QString regionName READ regionName NOTIFY sheetChanged)
  Q_PROPERTY(bool checking READ checking NOTIFY sheetChanged)
  Q_PROPERTY(QString accessText READ accessText NOTIFY sheetChanged)
  // [{node, status ("loading", "success", "failed"), figure, amber, marked}]; in the TV panel
  // the nodes in natural name order.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY sheetChanged)
  // The nodes of `rows`, in that order; changed only when the sheet opens or closes (a list's
  // delegates, and the focus one of them holds, outlive the figures' changes).
  Q_PROPERTY(QStringList nodes READ nodes NOTIFY nodesChanged)
  // The TV panel's node choice.
  Q_PROPERTY(QString nodeCountText READ nodeCountText NOTIFY sheetChanged)
  Q_PROPERTY(QString autoTitle READ autoTitle NOTIFY sheetChanged)
  Q_PROPERTY(bool autoEnabled READ autoEnabled NOTIFY sheetChanged)
  Q_PROPERTY(bool autoMarked READ autoMarked NOTIFY sheetChanged)
  Q_PROPERTY(bool favorite READ favorite NOTIFY sheetChanged)
  // The row that takes the focus on opening: a node's name, or "" for the automatic row.
  Q_PROPERTY(QString focusNode READ focusNode NOTIFY sheetChanged)

 public:
  RegionNodeSheetModel(AppShell& shell, bridges::AppBridges& bridges, RuntimeScheduler& sched, RegionProbes* probes,
                       QObject* parent = nullptr);
  ~RegionNodeSheetModel() override;

  bool shown() const { return check_ != nullptr; }
  QString regionCode() const { return check_ ? QString::fromStdString(check_->regionCode()) : QString(); }
  QString regionName() const { return name_; }
  bool checking() const { return check_ && check_->checking(); }
  QString accessText() const;
  QVariantList rows() const;
  QStringList nodes() const;
  // The rows' order: measured nodes by latency, then the others, each in natural name order.
  std::vector<std::string> orderedNodes() const;
  QString nodeCountText() const;
  QString autoTitle() const;
  bool autoEnabled() const;
  bool autoMarked() const;
  bool favorite() const;
  QString focusNode() const;

  // Opens the sheet for a region of the lane in use and runs its test; false when the lane
  // has no such region.
  Q_INVOKABLE bool openFor(const QString& code);
  // The TV region panel of a region of the "global" or "foreign" lane.
  Q_INVOKABLE bool openInLane(const QString& code, const QString& lane);
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void close();
  // The TV panel's rows: a named node, the automatic node, the favourite mark. A node row of the
  // desktop and phone sheet pins that node too: the region becomes the lane's first (connecting
  // when disconnected), and the sheet closes once the pin took.
  Q_INVOKABLE void pickNode(const QString& node);
  Q_INVOKABLE void pickAuto();
  Q_INVOKABLE void toggleFavorite();

 signals:
  void sheetChanged();
  void nodesChanged();
  // The TV panel closed itself: true after a pick that took, false when it left for another page.
  void panelClosed(bool result);

 private:
  bool open(const QString& code, const QString& lane, bool tv);
  // The region as the snapshot holds it now (the one opened when it is gone).
  const VpnRegion* currentRegion() const;
  struct Choice {
    bool autoMarked = false;
    std::optional<std::string> marked, inUse;
  };
  Choice choice() const;

  // NodeCheckPort
  bool mounted() override { return check_ != nullptr; }
  bool closing() override { return panel_ && panel_->closing(); }
  bool signedIn() override;
  void leaveForLogin() override;
  Report startReport() override;
  void probeAccess(const Report& report, LatencyDone done) override;
  void refreshDirectAddrs(std::function<void(bool)> done) override;
  void probeNode(const Report& report, const std::string& node, LatencyDone done) override;
  void sendReport(const Report& report) override;
  void changed() override { emit sheetChanged(); }

  AppShell& shell_;
  bridges::AppBridges& bridges_;
  RuntimeScheduler& sched_;
  RegionProbes* probes_;
  std::unique_ptr<RegionNodeCheck> check_;
  ShellRegionPickPort port_;
  std::shared_ptr<TvRegionPanelActions> panel_;
  Lane lane_ = Lane::global;
  VpnRegion opened_;
  std::vector<Subscription> subs_;
  ProxyRegion region_;
  QString name_;
  ProbeAuthContext auth_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

void register_region_node_sheet(AppShell& shell, bridges::AppBridges& bridges, QQmlEngine& engine);

}  // namespace tavo::ui::home::regions
