#pragma once
// The sheet in which the user manages one application of the my-apps list on the phone and
// desktop home: what its rows show (the route it uses, the direct row, the highlight) and the
// removal from it (confirmed first; removed, sign-in expired or failed). The route picks go
// through the region pick actions of the home (the application's lane).
#include <functional>
#include <string>

#include "ui/shell/models.hpp"
#include "ui/shell/vpn_stores.hpp"
#include "ui/skeins/list_actions.hpp"

namespace tavo::ui::skeins {

struct AppSheetView {
  enum class Route { none, automatic, direct, region };
  std::string name;
  Route route = Route::none;
  std::string autoNode;    // the automatic node's name, when known
  std::string regionName;  // the region's name
  bool allowDirect = false;
  bool international = false;  // the direct row's hint
  bool connected = false;      // the current route's mark is green, else white
  bool operator==(const AppSheetView&) const = default;
};

// The entry of the user's list with this name; an application removed meanwhile still shows
// (without direct route and with no route of its own) and its actions work on its name.
AppSheetView appSheetView(const VpnSnapshot& s, const std::string& name);

// The confirmation asked before removing (or removing and blocking) from the sheet.
struct AppRemovalTexts {
  std::string titleKey, bodyKey, confirmKey;
};
AppRemovalTexts appRemovalTexts(bool block);

// The removal after the user confirmed: "remove app" under the overlay for both kinds; on
// success "notice_home_app_blocked_location" (info) or "notice_home_app_deleted" (success) with
// {app} and the tray menu; the answer is removed, unauthorized (sign-in no longer valid, then
// "/login") or failed (the sheet stays open).
void removeFromAppSheet(SkeinsShell& shell, const std::function<bool()>& mounted, const std::string& app, bool block,
                        const ResponseAction& blockOrDelete, std::function<void(HomeAppRemovalResult)> done);

}  // namespace tavo::ui::skeins
