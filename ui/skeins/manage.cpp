#include "ui/skeins/manage.hpp"

#include <memory>

namespace tavo::ui::skeins {

std::vector<ManageOption> manageMenuOptions(bool hasApps) {
  return {
      {"select", "\u2713", "my_apps_batch_edit", std::nullopt, hasApps, false, 0},
      {"excluded", "\u26D4", "home_app_blacklist_location", "home_app_blacklist_summary", true, false, 1},
      {"clear", "\U0001F5D1", "my_apps_clear_list_action", std::nullopt, hasApps, true, 2},
  };
}

void BatchEditState::toggle(const std::string& name) {
  if (!selected_.erase(name)) selected_.insert(name);
}

void BatchEditState::toggleAll() {
  if (items_.empty()) return;
  if (allSelected()) {
    selected_.clear();
    return;
  }
  for (const auto& i : items_) selected_.insert(i.name);
}

std::optional<std::set<std::string>> BatchEditState::beginSubmit() {
  if (busy_ || selected_.empty()) return std::nullopt;
  busy_ = true;
  return selected_;
}

std::vector<std::string> batchTargets(const std::vector<std::string>& userApps, const std::set<std::string>& selection) {
  std::vector<std::string> out;
  for (const auto& a : userApps)
    if (selection.count(a)) out.push_back(a);
  return out;
}

BatchConfirmKeys batchConfirmKeys(bool remove) {
  const std::string prefix = remove ? "my_apps_batch_remove" : "my_apps_batch_auto";
  return {prefix + "_title", prefix + "_body", prefix + "_action", remove};
}

namespace {
// The action with `after` run once its reply came (after the runner handled it) or it raised.
ResponseAction endingWith(const ResponseAction& action, std::function<void()> after) {
  return [action, after = std::move(after)](std::function<void(ActionReply)> finish) {
    auto once = std::make_shared<std::function<void()>>(after);
    auto end = [once] {
      if (auto f = std::exchange(*once, nullptr)) f();
    };
    try {
      action([finish = std::move(finish), end](ActionReply r) {
        finish(std::move(r));
        end();
      });
    } catch (...) {
      end();
      throw;
    }
  };
}
}  // namespace

void runBatchApps(SkeinsShell& shell, const ActionContext& sheet, bool remove, const ResponseAction& action,
                  std::function<void()> done) {
  runAppsAction(shell, sheet, "batch apps", endingWith(action, done ? std::move(done) : [] {}), [&shell, remove] {
    if (remove) shell.refreshConnectStatus();
    shell.refreshTrayMenu();
  });
}

void runClearApps(SkeinsShell& shell, const ActionContext& page, const ResponseAction& action) {
  runAppsAction(shell, page, "clear apps", action, [&shell] {
    shell.refreshConnectStatus();
    shell.refreshTrayMenu();
  });
}

}  // namespace tavo::ui::skeins
