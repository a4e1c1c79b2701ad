#pragma once
// The latency test of the regions a TV page shows (the TV home's lane, the TV region selector's
// list): which regions need a test (a node with an endpoint, a node set not yet tested), one
// batch at a time, per-region results keyed by lane and code, results of regions that changed
// meanwhile dropped, and a failed batch turning what still loads into failures.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/shell/models.hpp"

namespace tavo::ui::skeins {

// "global", "foreign" or "app".
std::string tvLaneWord(TvRegionLane lane);
// lane word + "|" + the region code in lower case ("foreign|jp").
std::string tvSpeedKey(TvRegionLane lane, const std::string& code);

// A region as the test sees it.
struct TvSpeedRegion {
  std::string code;
  std::string fingerprint;    // changes exactly when its node or endpoint set changes
  bool hasEndpoint = false;   // at least one node has at least one endpoint candidate
};

class TvRegionSpeedTest : public std::enable_shared_from_this<TvRegionSpeedTest> {
 public:
  struct Port {
    std::function<bool()> mounted;
    std::function<bool()> signedIn;
    // The lane the page shows now; none while nothing is to be tested.
    std::function<std::optional<TvRegionLane>()> lane;
    // The regions the page lists now for that lane, in display order.
    std::function<std::vector<TvSpeedRegion>()> regions;
    std::size_t limit = 0;  // the first so many regions (0: all)
    // The core refreshes its direct addresses; may throw.
    std::function<void(std::function<void()>)> refreshDirectAddrs;
    // The lowest node latency of a region within 10 s, none when no node answered; may throw.
    std::function<void(const std::string& code, std::function<void(std::optional<std::int64_t>)>)> probeRegion;
    std::function<void()> startReport;  // a speed-test report with scene "list"
    std::function<void()> sendReport;   // sent once per batch, also after a failure
    std::function<void()> changed;
  };

  static std::shared_ptr<TvRegionSpeedTest> create(Port port);

  // Tests the regions that need it (nothing while a batch runs); runs after the page's first
  // frame, a view switch and a change of its regions, and after every batch.
  void collect();
  void checkRegionSpeed(TvRegionLane lane, const std::vector<TvSpeedRegion>& regions);

  bool testing() const { return testing_; }
  const std::map<std::string, RegionSpeedResult>& results() const { return results_; }
  std::optional<RegionSpeedResult> result(TvRegionLane lane, const std::string& code) const;

 private:
  explicit TvRegionSpeedTest(Port port) : port_(std::move(port)) {}
  bool mounted() const { return !port_.mounted || port_.mounted(); }
  void probeAll(TvRegionLane lane, std::vector<TvSpeedRegion> regions, std::function<void()> done);
  void failed(TvRegionLane lane, const std::string& error);
  void finish();
  void notify() {
    if (port_.changed) port_.changed();
  }

  Port port_;
  bool testing_ = false;
  std::map<std::string, RegionSpeedResult> results_;
  std::map<std::string, std::string> tested_;
  std::uint64_t batch_ = 0;
};

}  // namespace tavo::ui::skeins
