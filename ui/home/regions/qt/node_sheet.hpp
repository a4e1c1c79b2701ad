#pragma once
// The "regionNodeSheet" object: the node sheet of one region of the lane in use, with each
// node's latency as the run measures it (through the core's probe table), the access latency
// of the network, and the refresh button's run.
#include <QObject>
#include <QString>
#include <QVariantList>
#include <memory>
#include <optional>

#include "ui/home/regions/node_check.hpp"
#include "ui/home/regions/probes.hpp"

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
  // [{node, status ("loading", "success", "failed"), figure, amber}]
  Q_PROPERTY(QVariantList rows READ rows NOTIFY sheetChanged)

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

  // Opens the sheet for a region of the lane in use and runs its test; false when the lane
  // has no such region.
  Q_INVOKABLE bool openFor(const QString& code);
  // The same for a region of the "global" or "foreign" lane (the TV region panel).
  Q_INVOKABLE bool openInLane(const QString& code, const QString& lane);
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void close();

 signals:
  void sheetChanged();

 private:
  // NodeCheckPort
  bool mounted() override { return check_ != nullptr; }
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
  ProxyRegion region_;
  QString name_;
  ProbeAuthContext auth_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

void register_region_node_sheet(AppShell& shell, bridges::AppBridges& bridges, QQmlEngine& engine);

}  // namespace tavo::ui::home::regions
