#pragma once
// Small operations screens use around VPN actions: leaving a page for another route and
// treating an expired session.
#include <cstdint>
#include <functional>
#include <string>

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

}  // namespace tavo::ui::settings
