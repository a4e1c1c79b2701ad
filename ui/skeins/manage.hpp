#pragma once
// The my-apps manage menu and what its entries lead to: the menu's options, the batch edit
// sheet's selection (`BatchEditState`), and the two list changes it confirms, the batch change
// (remove or set to automatic) and clearing the list. The confirmations themselves are asked by
// the view; these flows run once the user confirmed.
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ui/skeins/list_actions.hpp"

namespace tavo::ui::skeins {

// One entry of the manage menu: the value it answers with, its icon, its texts and its state.
struct ManageOption {
  std::string value;  // "select", "excluded" or "clear"
  std::string icon;
  std::string labelKey;
  std::optional<std::string> subtitleKey;
  bool enabled = true;
  bool destructive = false;
  int group = 0;  // 0: batch edit; 1: discovery switch (drawn by the view) and the block list; 2: clear
  bool operator==(const ManageOption&) const = default;
};
std::vector<ManageOption> manageMenuOptions(bool hasApps);

// One application of the batch edit sheet, in the my-apps list's order.
struct BatchItem {
  std::string name;  // also the key of the batch operations
  std::string iconUrl;
  std::optional<std::string> routeLabel;  // the compact route label
};

// The batch edit sheet's own state: the selection and whether a submit is running. The items
// are fixed for the sheet's life.
class BatchEditState {
 public:
  explicit BatchEditState(std::vector<BatchItem> items) : items_(std::move(items)) {}
  const std::vector<BatchItem>& items() const { return items_; }
  bool selected(const std::string& name) const { return selected_.count(name) > 0; }
  std::size_t count() const { return selected_.size(); }
  bool allSelected() const { return !items_.empty() && count() == items_.size(); }
  bool busy() const { return busy_; }
  bool actionsEnabled() const { return count() > 0 && !busy_; }
  // A row's tap.
  void toggle(const std::string& name);
  // The title bar's trailing button: clears a full selection, else selects every item.
  void toggleAll();
  // An action button: none while busy or with nothing selected; otherwise busy is set and a
  // copy of the selection is what gets submitted.
  std::optional<std::set<std::string>> beginSubmit();
  // The submit ended without closing the sheet: the selection stays, the actions come back.
  void endSubmit() { busy_ = false; }

 private:
  std::vector<BatchItem> items_;
  std::set<std::string> selected_;
  bool busy_ = false;
};

// The applications of the user's list (in its order) that are in the selection; applications
// removed meanwhile drop out.
std::vector<std::string> batchTargets(const std::vector<std::string>& userApps, const std::set<std::string>& selection);

// The confirmation of a batch change: its text keys ({count} goes into each) and whether it is
// drawn destructive.
struct BatchConfirmKeys {
  std::string title, body, action;
  bool destructive = false;
};
BatchConfirmKeys batchConfirmKeys(bool remove);

// The batch change in its app dialog ("batch apps" through the runner): on success the
// connection status is refreshed (remove only) and the tray menu rebuilt, the dialog closes and
// then the batch sheet (closeSheet); an expired sign-in closes both and leads to "/login"; any
// other failure leaves the dialog open with the response's message. done runs once the dialog
// has gone, in every outcome.
void runBatchApps(SkeinsShell& shell, AppDialogs& dialogs, AppDialogRequest request, bool remove,
                  const ResponseAction& action, std::function<void()> closeSheet, std::function<void()> done);

// The clearing of the list in its app dialog ("clear apps" through the runner); on success the
// connection status is refreshed (while the section is still shown) and the tray menu rebuilt.
void runClearApps(SkeinsShell& shell, AppDialogs& dialogs, AppDialogRequest request, const ResponseAction& action,
                  std::function<bool()> sectionMounted);

}  // namespace tavo::ui::skeins
