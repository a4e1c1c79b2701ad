/*
 * Measures the latency of a region's nodes and keeps the figures the sheet shows. checkNodeSpeed
 * marks the nodes loading, opens a report, waits for the address refresh and then probes the nodes
 * together; finish settles the figures when the last probe answers, the timer fires or failed is
 * called. Each run takes a new generation number, and callbacks compare theirs with it before they
 * touch the results. The report has its own count in RunState, so it can follow after the figures
 * have settled.
 */
#include "ui/home/regions/node_check.hpp"

#include <exception>

#include "ui/shell/logger.hpp"

namespace tavo::ui::home::regions {

namespace {
// One run's bookkeeping: the probes still out and whether its report went.
struct RunState {
  NodeCheckPort::Report report;
  std::size_t pending = 0;
  bool reportStarted = false;
  bool reportSent = false;
};
}  // namespace

RegionNodeCheck::RegionNodeCheck(RuntimeScheduler& sched, NodeCheckPort& port, std::string regionCode,
                                 std::vector<std::string> nodes, Options options)
    : sched_(sched),
      port_(port),
      code_(std::move(regionCode)),
      nodes_(std::move(nodes)),
      options_(std::move(options)),
      alive_(std::make_shared<bool>(true)),
      timer_(sched) {}

// Callbacks hold their own copy of the flag's pointer, so they can still read it after this object
// is gone and return before they touch a member.
RegionNodeCheck::~RegionNodeCheck() { *alive_ = false; }

void RegionNodeCheck::checkNodeSpeed(bool userInitiated) {
  if (checking_ || port_.closing()) return;
  if (!port_.signedIn()) {
    if (userInitiated) port_.leaveForLogin();
    return;
  }
  if (nodes_.empty()) return;
  const std::uint64_t g = ++generation_;
  checking_ = true;
  results_.clear();
  for (const auto& n : nodes_) results_[n] = RegionSpeedResult{ProxyRegionSpeedStatus::loading, std::nullopt};
  port_.changed();

  auto run = std::make_shared<RunState>();
  run->pending = nodes_.size();
  auto alive = alive_;
  // The report goes once, at the end of the run's work, whatever ended it.
  auto sendOnce = [this, alive, run] {
    if (!*alive || !run->reportStarted || run->reportSent) return;
    run->reportSent = true;
    try {
      port_.sendReport(run->report);
    } catch (...) {
    }
  };
  try {
    run->report = port_.startReport();
    run->reportStarted = true;
    if (options_.accessLatency)
      port_.probeAccess(run->report, [this, alive, g](std::optional<std::int64_t> ms) {
        if (!*alive || !current(g)) return;
        access_ = ms;
        port_.changed();
      });
    port_.refreshDirectAddrs([this, alive, g, run, sendOnce](bool) {
      if (!*alive) return;
      if (!current(g)) {
        sendOnce();
        return;
      }
      timer_.start(kLimitMs, [this, alive, g] {
        if (*alive && current(g)) finish(g);
      });
      try {
        for (const auto& node : nodes_) {
          port_.probeNode(run->report, node, [this, alive, g, run, sendOnce, node](std::optional<std::int64_t> ms) {
            if (!*alive) return;
            if (current(g) && checking_) {
              results_[node] = ms ? RegionSpeedResult{ProxyRegionSpeedStatus::success, ms}
                                  : RegionSpeedResult{ProxyRegionSpeedStatus::failed, std::nullopt};
              port_.changed();
            }
            // This count runs on after the time limit or a newer run has taken over the display:
            // with three nodes the report waits for the third answer even if the sheet already
            // reads failed. The test for zero keeps a surplus callback from wrapping the unsigned
            // count.
            if (run->pending > 0 && --run->pending == 0) {
              if (current(g)) finish(g);
              sendOnce();
            }
          });
        }
      } catch (const std::exception& e) {
        failed(g, e.what());
        sendOnce();
      }
    });
  } catch (const std::exception& e) {
    // A refresh or a probe that fails before its callback leaves no timer behind: the run
    // ends here.
    failed(g, e.what());
    sendOnce();
  }
}

void RegionNodeCheck::failed(std::uint64_t g, const std::string& error) {
  if (!options_.failureLog.empty()) logError(options_.failureLog, error);
  if (port_.mounted()) finish(g);
}

void RegionNodeCheck::finish(std::uint64_t g) {
  // The timer and the last probe can both arrive here for one run; the second finds checking_
  // false and changes nothing.
  if (!checking_ || generation_ != g) return;
  timer_.cancel();
  checking_ = false;
  for (auto& [node, r] : results_)
    if (r.status == ProxyRegionSpeedStatus::loading) r = RegionSpeedResult{ProxyRegionSpeedStatus::failed, std::nullopt};
  port_.changed();
}

}  // namespace tavo::ui::home::regions
