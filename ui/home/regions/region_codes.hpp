#pragma once
// Region codes as the home's small pieces read them: which codes name a real region, which
// mean the traffic is proxied, the two flag letters of a code, and what a latency figure shows.
// The reserved codes "intelligent", "fastest", "direct" and "ready" compare trimmed and
// without regard to case.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ui/shell/models.hpp"
#include "ui/shell/text.hpp"

namespace tavo::ui::home::regions {

// True for "intelligent" and "fastest".
bool isAutoCode(std::string_view code);

// False for an empty, "ready" or "direct" code; otherwise true when flag is set and absent
// when it is not.
std::optional<bool> isRealRegionCode(std::string_view code, bool flag);
bool isProxiedRegionCode(std::string_view code, bool flag);
// The two leading letters of a code followed by its end, a digit, "-" or "_", as written.
std::optional<std::string> regionFlagPrefix(std::string_view code);

// RegionSpeedResult is the shell's (ui/shell/models.hpp).

// What a row's latency figure shows: nothing, a spinner, the latency (amber above 400 ms) or
// the timeout text.
struct SpeedStateLook {
  enum Kind { none, spinner, latency, timeout } kind = none;
  std::int64_t latencyMs = 0;
  bool amber = false;
};
SpeedStateLook speedStateLook(const std::optional<RegionSpeedResult>& r);

// The short place name of an application's route tile: the flag letters in upper case, or
// none (the caller shows the text of "auto").
std::optional<std::string> appRouteShortCode(std::string_view routeCode, std::string_view locationLabel);

}  // namespace tavo::ui::home::regions
