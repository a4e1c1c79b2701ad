#pragma once
// Small pieces shared by several screens: where the splash page goes once the start-up is done,
// and the fold of a window's geometry as its layout data carries it.
#include <optional>
#include <string>

#include "ui/shell/models.hpp"

namespace tavo::ui::account {

// After the start-up sequence: "/unavailable_country" when the service refused this region and
// nobody is signed in, else "/home" (whose own guard sends a signed-out user on to "/login");
// the remote language pack is loaded again when the start-up had to wait for the network
// permission (the first load could not reach the service).
struct SplashOutcome {
  std::string location;
  bool reloadRemoteLanguage = false;
};
SplashOutcome splashOutcome(bool forbidRegion, bool signedIn, bool waitedForNetworkPermission);

// The display feature a layout adds for the window's geometry: the first active division that
// is taller than wide (a half-opened fold); none otherwise.
std::optional<UiRect> foldDisplayFeature(const WindowGeometry& geometry);

}  // namespace tavo::ui::account
