#include "ui/skeins/app_sheet.hpp"

#include <memory>
#include <utility>

#include "ui/skeins/route_labels.hpp"

namespace tavo::ui::skeins {

AppSheetView appSheetView(const VpnSnapshot& s, const std::string& name) {
  AppSheetView v;
  v.name = name;
  for (const auto& a : s.catalog.apps) {
    if (a.name != name) continue;
    v.allowDirect = a.flag57;
    break;
  }
  const AppRouteSummary sum = appRouteSummary(appRouteInputs(s, name));
  switch (sum.kind) {
    case AppRouteSummary::region:
      v.route = AppSheetView::Route::region;
      v.regionName = sum.regionName;
      break;
    case AppRouteSummary::autoNode:
    case AppRouteSummary::fastest:
      v.route = AppSheetView::Route::automatic;
      v.autoNode = sum.node.value_or("");
      break;
    case AppRouteSummary::direct: v.route = AppSheetView::Route::direct; break;
    case AppRouteSummary::unassigned: v.route = AppSheetView::Route::none; break;
  }
  v.international = s.routing.effective.international;
  v.connected = s.connect.status == ConnectStatus::connected;
  return v;
}

AppRemovalTexts appRemovalTexts(bool block) {
  if (block) return {"home_app_block_title_location", "home_app_block_confirm_location", "home_app_delete_block_location"};
  return {"app_remove_title", "app_remove_description", "app_library_remove"};
}

void removeFromAppSheet(SkeinsShell& shell, const std::function<bool()>& mounted, const std::string& app, bool block,
                        const ResponseAction& blockOrDelete, std::function<void(HomeAppRemovalResult)> done) {
  if (!shell.signedIn()) {
    shell.goLogin();
    if (done) done(HomeAppRemovalResult::unauthorized);
    return;
  }
  // The answer is given once: by the close values, or failed when neither ran.
  auto result = std::make_shared<HomeAppRemovalResult>(HomeAppRemovalResult::failed);
  ActionContext ctx{mounted, [result] { *result = HomeAppRemovalResult::removed; },
                    [result] { *result = HomeAppRemovalResult::unauthorized; }};
  auto answered = std::make_shared<bool>(false);
  auto finish = [result, answered, done] {
    if (std::exchange(*answered, true)) return;
    if (done) done(*result);
  };
  auto raised = std::make_shared<bool>(false);
  auto action = [blockOrDelete, finish, raised](std::function<void(ActionReply)> reply) {
    try {
      blockOrDelete([reply, finish](ActionReply r) {
        reply(std::move(r));
        finish();
      });
    } catch (...) {
      *raised = true;
      throw;
    }
  };
  runAppsAction(shell, ctx, "remove app", action, [&shell, app, block] {
    if (block) shell.notice(keyNotice("home_app_blocked_location", kit::NoticeKind::info, {{"app", app}}));
    else shell.notice(keyNotice("home_app_deleted", kit::NoticeKind::success, {{"app", app}}));
    shell.refreshTrayMenu();
  });
  // An action that raised has been reported by the runner: the sheet stays.
  if (*raised) finish();
}

}  // namespace tavo::ui::skeins
