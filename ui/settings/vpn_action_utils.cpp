/*
 * Leaves a page by closing its route before navigating, skipping either hook when it is empty.
 */
#include "ui/settings/vpn_action_utils.hpp"

namespace tavo::ui::settings {

void goToRoute(const PageRoute& page, const std::string& path) {
  // An empty mounted hook counts as not shown, so nothing happens.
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

}  // namespace tavo::ui::settings
