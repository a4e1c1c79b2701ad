#pragma once
// The latency run of a region's node sheet: every node of the region is probed at once
// through the core, the access latency of the network alongside, and one speed-test report
// (scene "detail") goes out at the end. A run shows final figures within 10 s whatever the
// probes do: nodes still measuring then read failed. A run that fails anywhere (the direct
// addresses' refresh or a probe throwing) is finished at once, so the sheet never stays
// "checking". Results of a finished or superseded run are dropped.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/home/regions/region_codes.hpp"
#include "ui/home/scheduler.hpp"

namespace tavo::ui::home::regions {

using LatencyDone = std::function<void(std::optional<std::int64_t>)>;

// What the run needs of the sheet and the services. Each call may throw; an exception ends the
// run (the report still goes out).
class NodeCheckPort {
 public:
  virtual ~NodeCheckPort() = default;
  virtual bool mounted() = 0;
  // The TV panel: set once it starts to close; no run starts then.
  virtual bool closing() { return false; }
  virtual bool signedIn() = 0;
  // Closes the sheet's route and goes to "/login".
  virtual void leaveForLogin() = 0;
  // A new report (scene "detail") for this run; the run's probes are added to it.
  using Report = std::shared_ptr<void>;
  virtual Report startReport() = 0;
  virtual void probeAccess(const Report& report, LatencyDone done) = 0;
  // Asks the core to refresh its direct addresses; done(true) when the refresh was done.
  virtual void refreshDirectAddrs(std::function<void(bool)> done) = 0;
  // One node's probe, added to the report with the region code as it starts.
  virtual void probeNode(const Report& report, const std::string& node, LatencyDone done) = 0;
  virtual void sendReport(const Report& report) = 0;
  virtual void changed() = 0;
};

class RegionNodeCheck {
 public:
  static constexpr std::int64_t kLimitMs = 10'000;

  // The phone and desktop sheet measures the access latency alongside and logs nothing; the TV
  // panel measures no access latency and logs a failed run under its own line.
  struct Options {
    bool accessLatency = true;
    std::string failureLog;  // empty: a failed run is not logged
  };
  RegionNodeCheck(RuntimeScheduler& sched, NodeCheckPort& port, std::string regionCode, std::vector<std::string> nodes,
                  Options options);
  RegionNodeCheck(RuntimeScheduler& sched, NodeCheckPort& port, std::string regionCode, std::vector<std::string> nodes)
      : RegionNodeCheck(sched, port, std::move(regionCode), std::move(nodes), Options{}) {}
  ~RegionNodeCheck();

  // The sheet's opening (userInitiated false) and its refresh button (true).
  void checkNodeSpeed(bool userInitiated);

  bool checking() const { return checking_; }
  std::uint64_t generation() const { return generation_; }
  const std::map<std::string, RegionSpeedResult>& nodeResults() const { return results_; }
  std::optional<std::int64_t> accessLatency() const { return access_; }
  const std::string& regionCode() const { return code_; }
  const std::vector<std::string>& nodes() const { return nodes_; }

 private:
  void finish(std::uint64_t g);
  void failed(std::uint64_t g, const std::string& error);
  bool current(std::uint64_t g) const { return port_.mounted() && generation_ == g; }

  RuntimeScheduler& sched_;
  NodeCheckPort& port_;
  std::string code_;
  std::vector<std::string> nodes_;
  Options options_;
  std::shared_ptr<bool> alive_;
  OneShotTimer timer_;
  bool checking_ = false;
  std::uint64_t generation_ = 0;
  std::map<std::string, RegionSpeedResult> results_;
  std::optional<std::int64_t> access_;
};

}  // namespace tavo::ui::home::regions
