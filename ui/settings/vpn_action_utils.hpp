#pragma once
// Small operations screens use around VPN actions: leaving a page for another route, treating
// an expired session, finding a region record by its code, and the state of the application
// detail page's region speed check (one check at a time; results of an older check dropped).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/shell/models.hpp"
#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui::settings {

// What a page offers these operations: whether it is still shown, closing its route, and the
// router.
struct PageRoute {
  std::function<bool()> mounted;
  std::function<void()> closeCurrent;
  std::function<void(const std::string& location)> go;
};

// Closes the current route and goes to path, while the page is shown.
void goToRoute(const PageRoute& page, const std::string& path);
// 401 and 20001 are an expired session: the page closes and App goes to "/login" (true).
bool handleSessionErrorCode(const PageRoute& page, std::int64_t code);

// The first region of the list with the code; none for no or an empty code.
std::optional<VpnRegion> findRegionByCode(const std::optional<std::string>& code, const std::vector<VpnRegion>& regions);

// The application detail page's region speed check: each check has a generation; updates of
// another generation, or after the check finished, change nothing.
class AppSpeedCheckState {
 public:
  void markSpeedCheckStarted(std::int64_t generation, const std::vector<std::string>& codes);
  // A latency gives success, none gives failed; false when the result was dropped.
  bool setRegionSpeedResult(std::int64_t generation, const std::string& code, std::optional<std::int64_t> latencyMs);
  // Every region still loading becomes failed; false when nothing was running for generation.
  bool finishSpeedCheck(std::int64_t generation);
  bool running() const { return running_; }
  std::int64_t generation() const { return generation_; }
  const std::map<std::string, RegionSpeedResult>& statuses() const { return statuses_; }

 private:
  std::int64_t generation_ = 0;
  bool running_ = false;
  std::map<std::string, RegionSpeedResult> statuses_;
};

}  // namespace tavo::ui::settings
