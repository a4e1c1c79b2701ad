/*
 * Decides after a frame whether to drop the user's mark, load the catalogue or open the library; a
 * load only starts here, and a later check opens the library once the catalogue is ready.
 */
#include "ui/home/page/onboarding_check.hpp"

namespace tavo::ui::home {

void AppLibraryOnboarding::schedule(bool refreshCatalog) {
  std::weak_ptr<bool> alive = alive_;
  port_.afterFrame([this, alive, refreshCatalog] {
    if (alive.lock()) check(refreshCatalog);
  });
}

void AppLibraryOnboarding::check(bool refreshCatalog) {
  if (!port_.pageShown()) return;
  switch (port_.checkResult()) {
    case AppLibraryOnboardingCheck::stale:
      port_.dropMark();
      return;
    case AppLibraryOnboardingCheck::none:
      return;
    case AppLibraryOnboardingCheck::due:
      break;
  }
  if (!port_.mobileLayout() || !port_.firstAnimationDone() || sheetShown_ || port_.routerLocation() != "/home" ||
      port_.somethingOver())
    return;
  switch (port_.catalogStatus()) {
    case AppCatalogStatus::idle:
      port_.loadCatalog();
      return;
    case AppCatalogStatus::loading:
      return;
    case AppCatalogStatus::failed:
      if (refreshCatalog) port_.loadCatalog();
      return;
    case AppCatalogStatus::ready: {
      // Set before the call, so that a closed callback running at once still leaves the flag
      // false; while set, it stops further checks from opening a second library.
      sheetShown_ = true;
      std::weak_ptr<bool> alive = alive_;
      port_.openLibrary([this, alive] {
        if (alive.lock()) sheetShown_ = false;
      });
      return;
    }
  }
}

}  // namespace tavo::ui::home
