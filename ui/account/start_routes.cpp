/*
 * Decides from plain values where the splash page leads and which window division counts as a
 * fold; square divisions don't, as height must exceed width.
 */
#include "ui/account/start_routes.hpp"

namespace tavo::ui::account {

SplashOutcome splashOutcome(bool forbidRegion, bool signedIn, bool waitedForNetworkPermission) {
  return {forbidRegion && !signedIn ? "/unavailable_country" : "/home", waitedForNetworkPermission};
}

std::optional<UiRect> foldDisplayFeature(const WindowGeometry& g) {
  for (const auto& d : g.divisions)
    if (d.active && d.rect.height > d.rect.width) return d.rect;
  return std::nullopt;
}

}  // namespace tavo::ui::account
