/*
 * Supplies the manage menu's entries, the selection rules of the batch edit sheet and the two
 * confirmed changes of the application list. A submit takes a copy of the selection through
 * beginSubmit, batchTargets narrows it to the current list, and runBatchApps hands the change to
 * runAppsActionInDialog together with its follow-ups.
 */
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
  // erase returns how many names it removed, so zero means the name was not selected and gets
  // inserted.
  if (!selected_.erase(name)) selected_.insert(name);
}

void BatchEditState::toggleAll() {
  if (items_.empty()) return;
  if (allSelected()) {
    selected_.clear();
    return;
  }
  // The set ignores names it already holds, so a partial selection is simply filled up.
  for (const auto& i : items_) selected_.insert(i.name);
}

std::optional<std::set<std::string>> BatchEditState::beginSubmit() {
  if (busy_ || selected_.empty()) return std::nullopt;
  busy_ = true;
  return selected_;
}

// Walking the list rather than the set keeps the order: the list c, a, b with the selection {a, c}
// gives c, a.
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


void runBatchApps(SkeinsShell& shell, AppDialogs& dialogs, AppDialogRequest request, bool remove,
                  const ResponseAction& action, std::function<void()> closeSheet, std::function<void()> done) {
  runAppsActionInDialog(
      shell, dialogs, std::move(request), "batch apps", action,
      [&shell, remove] {
        if (remove) shell.refreshConnectStatus();
        shell.refreshTrayMenu();
      },
      std::move(closeSheet), [done = std::move(done)](std::optional<bool>) {
        if (done) done();
      });
}

void runClearApps(SkeinsShell& shell, AppDialogs& dialogs, AppDialogRequest request, const ResponseAction& action,
                  std::function<bool()> sectionMounted) {
  runAppsActionInDialog(
      shell, dialogs, std::move(request), "clear apps", action,
      [&shell, sectionMounted = std::move(sectionMounted)] {
        // A missing sectionMounted counts as still shown, so the status is refreshed then too.
        if (!sectionMounted || sectionMounted()) shell.refreshConnectStatus();
        shell.refreshTrayMenu();
      },
      {}, {});
}

}  // namespace tavo::ui::skeins
