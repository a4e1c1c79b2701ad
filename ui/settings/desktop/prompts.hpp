#pragma once
// The dialogs the root view shows for other parts of App, one at a time in arrival order: the
// VPN-configuration prompt (after a connect refused for the VPN permission), the
// system-extension approval prompt, the confirmation dialog and the app dialog (whose confirm
// action runs while it stays open). Each request is completed exactly once; without a root view
// to show it, a request is answered at once.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/bridges/host_events.hpp"
#include "ui/shell/app_dialog.hpp"
#include "ui/shell/hooks.hpp"
#include "ui/shell/models.hpp"
#include "ui/shell/shell_stores.hpp"

namespace tavo::ui::settings {

struct PromptDialog {
  int id = 0;
  std::string kind;  // "vpnConfig", "approval", "confirm" or "action" (the app dialog)
  std::string titleKey, messageKey, confirmKey;
  bool destructive = false;
  bool focusConfirm = false;
  std::string url;  // approval: the settings address the confirm opens
  bool literal = false;  // the texts are already translated (a page's own confirmation)
  std::string icon;      // a glyph with the title, "" for none
  std::string image;     // a picture ("qrc:/..." address) with the title, "" for none
  std::string cancelLabel;  // "" for the text of "cancel"
  bool showCancel = true;
};

struct PromptDeps {
  // True while a root view can show dialogs.
  Hook<bool()> rootMounted;
  // The root view shows the dialog; it answers through answer(id, confirmed).
  Hook<void(const PromptDialog&)> show;
  Hook<void()> closeShown;
  // The confirm action of the app dialog shown has ended: its busy state clears.
  Hook<void(int id)> actionEnded;
  Hook<bool(const std::string& url)> launchUrl;
  Hook<void(const UiNotice&)> postNotice;
  bool tv = false;
};

class PromptBroker : public AppDialogs {
 public:
  explicit PromptBroker(PromptDeps d) : d_(std::move(d)) {}
  // The VPN-configuration prompt; false when no root view can show it. complete answers
  // false when its waiter already gave up (a confirm then shows "failed_please_try_again").
  bool showVpnConfigPrompt(std::function<bool(UiVpnConfigPromptResult)> complete);
  // The system-extension approval prompt; false (answered unavailable) without a root view.
  bool showSystemExtensionApprovalPrompt(bridges::ApprovalRequest request);
  // "systemExtension.approvalResolved": closes an open approval prompt as resolved.
  void closeApprovalPrompt();
  // The confirmation dialog: done(true) when confirmed, false otherwise (also without a root).
  void showConfirmDialog(const std::string& confirmKey, const std::string& titleKey, const std::string& messageKey,
                         bool destructive, bool focusConfirm, std::function<void(bool)> done);

  // A page's own confirmation with its texts already translated (kind "confirm"): done(true)
  // when confirmed. Returns its id, or 0 when no root view can show it (done(false) has run).
  int askConfirm(PromptDialog dialog, std::function<void(bool)> done);
  // The asking page went away: its confirmation is dropped (closed when shown) and answered
  // false.
  void withdraw(int id);

  // The app dialog (kind "action", texts translated), shown in its turn.
  void showAppDialog(AppDialogRequest request, AppDialogConfirm onConfirm, std::function<void(bool)> closed) override;
  // The root view's confirm press on the app dialog shown: its confirm action runs (once at a
  // time) with the dialog's context while the dialog stays open.
  void confirmAction(int id);

  // The root view's answer for the dialog shown (for an app dialog: cancelled or dismissed,
  // ignored while its confirm action runs).
  void answer(int id, bool confirmed);
  std::optional<PromptDialog> shown() const;
  std::size_t waiting() const { return queue_.size(); }

 private:
  enum class Outcome { confirmed, declined, resolved, failed };
  struct Entry {
    PromptDialog dialog;
    std::function<void(Outcome)> finish;
    AppDialogConfirm onConfirm;  // the app dialog's
    bool busy = false;
  };
  int enqueue(Entry e);
  void showNext();
  bool isShown(int id) const { return showing_ && !queue_.empty() && queue_.front().dialog.id == id; }
  // Takes the shown dialog off (closing its view) and finishes it with o.
  void closeShownWith(Outcome o);
  PromptDeps d_;
  std::deque<Entry> queue_;  // front: shown
  bool showing_ = false;
  int nextId_ = 1;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for the app dialogs' contexts
};

}  // namespace tavo::ui::settings
