/*
 * Gathers what a speed test needs from the app's stores and runs it over a list of regions. QML
 * starts a test through speedTest() and hears of it by signals, one such test at a time; C++
 * callers use measure() with callbacks, which neither reads nor sets the running flag. Both share
 * one prober and guard their region and completion callbacks with a weak pointer to alive_, since
 * a run may outlast the object.
 */
#include "ui/home/regions/qt/region_probes.hpp"

#include <QQmlContext>
#include <QQmlEngine>

#include "lib/methodcodec/json.hpp"
#include "ui/home/runtime_monitors.hpp"
#include "ui/shell/app_shell.hpp"
#include "ui/shell/logger.hpp"
#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui::home::regions {

namespace mc = methodcodec;

namespace {
constexpr const char* kVlessUserIdKey = "com.tavo.cc/vlessUserId";

// Turns the host's envelope into one of three replies: a value, "unsupported" or an error. The
// returned call keeps a plain pointer to the shell, which must therefore outlive it.
AccessProbeCall hostAccessProbe(AppShell& shell) {
  AppShell* sp = &shell;
  return [sp](std::function<void(HostReply)> done) {
    sp->gateway().invoke("network.accessProbe", mc::MethodValue(), [done](const mc::Envelope& e) {
      HostReply r;
      if (e.success) {
        // The two sides use different JSON types, so the result crosses over as text.
        r.value = OrderedJson::parse(mc::to_json(e.result).dump());
      } else if (e.error_code == "notImplemented") {
        r.unsupported = true;
      } else {
        // Code "failed" with message "no link" becomes "failed: no link"; without a message the
        // code stands alone.
        r.error = e.error_code + (e.error_message ? ": " + *e.error_message : std::string());
      }
      done(std::move(r));
    });
  };
}
}  // namespace

// prober_ is built on service_, so service_ has to stay declared before it.
RegionProbes::RegionProbes(AppShell& shell, bridges::TavoTransport* transport, RuntimeScheduler& sched,
                           QObject* parent)
    : QObject(parent), shell_(shell), service_(transport), prober_(sched, service_) {}

// Read afresh for each run, so token, connection state and network are those of the moment it
// starts. The regions are left for the caller to fill in, and missing stored ids become an empty
// list.
SpeedTestInputs RegionProbes::inputs(const std::string& scene) {
  SpeedTestInputs in;
  in.scene = scene;
  auto& c = shell_.container();
  in.auth.netToken = c.read(shell_.authStoreProvider)->state().netToken;
  in.auth.vlessUserIds = shell_.store().readOr<StringList>(kVlessUserIdKey, {});
  in.vpnConnected = c.read(vpnSnapshotStoreProvider)->state().connect.status == ConnectStatus::connected;
  in.networkType = c.read(shell_.networkMonitorProvider)->status().usedInterfaces;
  in.accessProbe = hostAccessProbe(shell_);
  in.post = apiReportPoster();
  return in;
}

void RegionProbes::measure(std::vector<ProxyRegion> regions,
                           std::function<void(const std::string&, Latency)> regionDone,
                           std::function<void(const AccessLatency&)> accessDone, std::function<void()> done) {
  SpeedTestInputs in = inputs("list");
  in.regions = std::move(regions);
  in.accessDone = std::move(accessDone);
  std::weak_ptr<bool> alive = alive_;
  runSpeedTest(
      prober_, std::move(in),
      [alive, regionDone = std::move(regionDone)](const std::string& code, Latency l) {
        if (!alive.expired() && regionDone) regionDone(code, l);
      },
      [alive, done = std::move(done)] {
        if (!alive.expired() && done) done();
      });
}

bool RegionProbes::speedTest(const QString& regionsJson, const QString& scene) {
  if (running_) return false;
  std::vector<ProxyRegion> regions;
  // The list is parsed before running_ is set, so a refused one leaves no test marked as running.
  try {
    regions = parseProxyRegions(OrderedJson::parse(regionsJson.toStdString()));
  } catch (const std::exception& e) {
    logWarn("[HomeRegionSelector] speed test refused: ", e.what());
    return false;
  }
  // Any scene other than "detail" is treated as "list".
  SpeedTestInputs in = inputs(scene == "detail" ? "detail" : "list");
  in.regions = std::move(regions);
  // Set before the run starts, so that the completion callback, however early it comes, has the
  // last word on the flag.
  running_ = true;
  emit runningChanged();
  std::weak_ptr<bool> alive = alive_;
  runSpeedTest(
      prober_, std::move(in),
      [this, alive](const std::string& code, Latency l) {
        if (alive.expired()) return;
        emit regionResult(QString::fromStdString(code), l ? QVariant(static_cast<qint64>(*l)) : QVariant());
      },
      [this, alive] {
        if (alive.expired()) return;
        // Cleared before the signals, so a handler of speedTestDone may start the next test
        // directly.
        running_ = false;
        emit runningChanged();
        emit speedTestDone();
      });
  return true;
}

// The node sheet and the region selectors look this property up when they are registered, so this
// call has to precede theirs.
void register_region_probes(AppShell& shell, QQmlEngine& engine, bridges::TavoTransport* transport) {
  auto deps = shell.container().read(runtimeDepsProvider);
  auto* probes = new RegionProbes(shell, transport, *deps->scheduler, &shell);
  engine.rootContext()->setContextProperty("regionProbes", probes);
}

}  // namespace tavo::ui::home::regions
