#pragma once
// The region screens' measurements inside App: "regionProbes" runs one speed test over a
// region list through the core's probe table and the host's access-link probe, tells each
// region's figure as it is known and sends the report once at the end.
#include <QObject>
#include <QString>
#include <QVariant>
#include <memory>

#include "ui/home/regions/core_probes.hpp"

class QQmlEngine;

namespace tavo::ui {
class AppShell;
}

namespace tavo::ui::home::regions {

class RegionProbes : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)
 public:
  RegionProbes(AppShell& shell, bridges::TavoTransport* transport, RuntimeScheduler& sched,
               QObject* parent = nullptr);
  bool running() const { return running_; }
  // regionsJson: the catalogue's region list (see parseProxyRegions); scene "list" or
  // "detail". False when a test runs already or the list cannot be read.
  Q_INVOKABLE bool speedTest(const QString& regionsJson, const QString& scene);
  // The region selector's "list" test over regions already read; it runs beside a test of
  // speedTest. `done` runs once, after the report was sent.
  void measure(std::vector<ProxyRegion> regions, std::function<void(const std::string&, Latency)> regionDone,
               std::function<void(const AccessLatency&)> accessDone, std::function<void()> done);
  // What a test of one scene reads (the signed-in user's probe options, the network, the
  // poster), and the prober the tests share: the node sheet runs its own test over them.
  SpeedTestInputs inputs(const std::string& scene);
  NodeProber& prober() { return prober_; }

 signals:
  void runningChanged();
  // latencyMs: milliseconds, or undefined when no node of the region answered.
  void regionResult(const QString& code, const QVariant& latencyMs);
  void speedTestDone();

 private:
  AppShell& shell_;
  CoreProbeService service_;
  NodeProber prober_;
  bool running_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Registers "regionProbes" on the engine's root context.
void register_region_probes(AppShell& shell, QQmlEngine& engine, bridges::TavoTransport* transport);

}  // namespace tavo::ui::home::regions
