/*
 * Measures the latency of the regions a page lists, one batch at a time, and keeps results per
 * lane and code. collect() picks regions whose fingerprint is new, checkRegionSpeed() marks them
 * loading and refreshes addresses, probeAll() probes them, and finish() collects again until
 * nothing is due. Callbacks hold weak pointers, so a pending answer does not keep the object
 * alive.
 */
#include "ui/skeins/tv/tv_lane_speed.hpp"

#include <cctype>
#include <exception>

#include "ui/shell/logger.hpp"

namespace tavo::ui::skeins {

std::string tvLaneWord(TvRegionLane lane) { return std::string(valueName(lane)); }

std::string tvSpeedKey(TvRegionLane lane, const std::string& code) {
  std::string c = code;
  for (auto& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return tvLaneWord(lane) + "|" + c;
}

// The object has to be owned by a shared_ptr, because the batch takes weak_from_this().
std::shared_ptr<TvRegionSpeedTest> TvRegionSpeedTest::create(Port port) {
  return std::shared_ptr<TvRegionSpeedTest>(new TvRegionSpeedTest(std::move(port)));
}

std::optional<RegionSpeedResult> TvRegionSpeedTest::result(TvRegionLane lane, const std::string& code) const {
  auto it = results_.find(tvSpeedKey(lane, code));
  if (it == results_.end()) return std::nullopt;
  return it->second;
}

void TvRegionSpeedTest::collect() {
  if (testing_ || !mounted()) return;
  const auto lane = port_.lane ? port_.lane() : std::nullopt;
  if (!lane) return;
  auto all = port_.regions ? port_.regions() : std::vector<TvSpeedRegion>{};
  // Cuts before the endpoint check, so a region without an endpoint still uses up a place. A limit
  // of 0 means no cut.
  if (port_.limit && all.size() > port_.limit) all.resize(port_.limit);
  std::vector<TvSpeedRegion> need;
  for (const auto& r : all) {
    if (!r.hasEndpoint) continue;
    auto it = tested_.find(tvSpeedKey(*lane, r.code));
    if (it != tested_.end() && it->second == r.fingerprint) continue;
    need.push_back(r);
  }
  if (!need.empty()) checkRegionSpeed(*lane, need);
}

void TvRegionSpeedTest::checkRegionSpeed(TvRegionLane lane, const std::vector<TvSpeedRegion>& regions) {
  if (port_.signedIn && !port_.signedIn()) return;
  // Recorded before any answer, so a region that fails is not picked again by the collect in
  // finish() until its fingerprint changes.
  for (const auto& r : regions) tested_[tvSpeedKey(lane, r.code)] = r.fingerprint;
  testing_ = !regions.empty();
  for (const auto& r : regions) results_[tvSpeedKey(lane, r.code)] = RegionSpeedResult{};
  notify();
  if (port_.startReport) port_.startReport();
  const auto batch = ++batch_;
  std::weak_ptr<TvRegionSpeedTest> weak = weak_from_this();
  // Every way out of the batch ends here once.
  auto ended = std::make_shared<bool>(false);
  auto end = [weak, ended, batch] {
    if (*ended) return;
    *ended = true;
    if (auto self = weak.lock(); self && self->batch_ == batch) self->finish();
  };
  // Marks failures before ending: finish() may start a new batch, whose loading entries would
  // otherwise be failed as well.
  auto fail = [weak, lane, end](const std::string& error) {
    if (auto self = weak.lock()) self->failed(lane, error);
    end();
  };
  try {
    port_.refreshDirectAddrs([weak, lane, regions, end, fail] {
      auto self = weak.lock();
      // Ending is still needed here, as finish() sends the report that was started.
      if (!self || !self->mounted()) return end();
      try {
        self->probeAll(lane, regions, end);
      } catch (const std::exception& e) {
        fail(e.what());
      }
    });
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

void TvRegionSpeedTest::probeAll(TvRegionLane lane, std::vector<TvSpeedRegion> regions, std::function<void()> done) {
  // Shared by all callbacks of the batch; the one that brings it to zero ends the batch.
  auto left = std::make_shared<std::size_t>(regions.size());
  if (regions.empty()) return done();
  std::weak_ptr<TvRegionSpeedTest> weak = weak_from_this();
  for (const auto& r : regions) {
    const std::string code = r.code, fingerprint = r.fingerprint;
    port_.probeRegion(code, [weak, lane, code, fingerprint, left, done](std::optional<std::int64_t> latency) {
      auto self = weak.lock();
      if (self && self->mounted()) {
        // The region as the page lists it now: a changed or vanished one is tested again later.
        std::optional<std::string> now;
        for (const auto& n : self->port_.regions ? self->port_.regions() : std::vector<TvSpeedRegion>{})
          if (n.code == code) now = n.fingerprint;
        const auto key = tvSpeedKey(lane, code);
        if (now && *now == fingerprint) {
          self->results_[key] = latency ? RegionSpeedResult{ProxyRegionSpeedStatus::success, latency}
                                        : RegionSpeedResult{ProxyRegionSpeedStatus::failed, std::nullopt};
        } else {
          // Forgets the fingerprint, so the next collect() takes the region up again if it is
          // still listed.
          self->tested_.erase(key);
        }
        self->notify();
      }
      // Counted even when the page is gone or the answer was dropped, or the batch would never
      // end.
      if (--*left == 0) done();
    });
  }
}

void TvRegionSpeedTest::failed(TvRegionLane lane, const std::string& error) {
  logError("[TvRegionSpeedTest] checkRegionSpeed failed, lane=" + tvLaneWord(lane), error);
  if (!mounted()) return;
  // Results that already arrived are kept; only entries still waiting turn to failed.
  for (auto& [key, r] : results_)
    if (r.status == ProxyRegionSpeedStatus::loading) r = RegionSpeedResult{ProxyRegionSpeedStatus::failed, std::nullopt};
  notify();
}

void TvRegionSpeedTest::finish() {
  if (port_.sendReport) port_.sendReport();
  if (!mounted()) return;
  // Must be cleared before collect(), which returns at once while it is set.
  testing_ = false;
  notify();
  collect();
}

}  // namespace tavo::ui::skeins
