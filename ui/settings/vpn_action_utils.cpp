#include "ui/settings/vpn_action_utils.hpp"

namespace tavo::ui::settings {

void goToRoute(const PageRoute& page, const std::string& path) {
  if (!page.mounted || !page.mounted()) return;
  if (page.closeCurrent) page.closeCurrent();
  if (page.go) page.go(path);
}

bool handleSessionErrorCode(const PageRoute& page, std::int64_t code) {
  if (code != 401 && code != 20001) return false;
  if (page.closeCurrent) page.closeCurrent();
  if (page.go) page.go("/login");
  return true;
}

std::optional<VpnRegion> findRegionByCode(const std::optional<std::string>& code, const std::vector<VpnRegion>& regions) {
  if (!code || code->empty()) return std::nullopt;
  for (const auto& r : regions)
    if (r.code == *code) return r;
  return std::nullopt;
}

void AppSpeedCheckState::markSpeedCheckStarted(std::int64_t generation, const std::vector<std::string>& codes) {
  generation_ = generation;
  running_ = true;
  for (const auto& c : codes) statuses_[c] = RegionSpeedResult{};
}

bool AppSpeedCheckState::setRegionSpeedResult(std::int64_t generation, const std::string& code,
                                              std::optional<std::int64_t> latencyMs) {
  if (!running_ || generation != generation_) return false;
  statuses_[code] = latencyMs ? RegionSpeedResult{ProxyRegionSpeedStatus::success, *latencyMs}
                              : RegionSpeedResult{ProxyRegionSpeedStatus::failed, std::nullopt};
  return true;
}

bool AppSpeedCheckState::finishSpeedCheck(std::int64_t generation) {
  if (!running_ || generation != generation_) return false;
  running_ = false;
  for (auto& [code, s] : statuses_)
    if (s.status == ProxyRegionSpeedStatus::loading) s = RegionSpeedResult{ProxyRegionSpeedStatus::failed, std::nullopt};
  return true;
}

}  // namespace tavo::ui::settings
