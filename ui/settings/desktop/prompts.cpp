/*
 * Queues dialog requests, shows the front one and turns whatever ends it into a call of that
 * entry's finish. The request methods build an Entry and hand it to enqueue; answer, withdraw and
 * closeShownWith take it off again, and showNext brings up the following one. An entry is moved
 * out of the queue before its finish runs, so a callback may ask for another dialog without
 * meeting its own.
 */
#include "ui/settings/desktop/prompts.hpp"

#include <exception>
#include <utility>

#include "ui/shell/logger.hpp"

namespace tavo::ui::settings {

bool PromptBroker::showVpnConfigPrompt(std::function<bool(UiVpnConfigPromptResult)> complete) {
  if (!d_.rootMounted()) return false;
  Entry e;
  e.dialog.kind = "vpnConfig";
  e.dialog.titleKey = "vpn_config_tip_title";
  e.dialog.messageKey = "vpn_config_tip_content";
  e.dialog.confirmKey = "allow";
  e.dialog.focusConfirm = d_.tv;
  // Copied out of d_ so that finish needs no pointer to the broker.
  auto post = d_.postNotice;
  e.finish = [complete, post](Outcome o) {
    const bool confirmed = o == Outcome::confirmed;
    const bool taken = complete(confirmed ? UiVpnConfigPromptResult::confirmed
                                : o == Outcome::failed ? UiVpnConfigPromptResult::unavailable
                                                       : UiVpnConfigPromptResult::cancelled);
    if (!taken && confirmed) {
      // The connect stopped waiting: the user's allow came too late to retry.
      UiNotice n;
      n.key = "failed_please_try_again";
      n.titleKey = "tip";
      n.presentation = "toast";
      post(n);
    }
  };
  enqueue(std::move(e));
  return true;
}

bool PromptBroker::showSystemExtensionApprovalPrompt(bridges::ApprovalRequest request) {
  if (!d_.rootMounted()) {
    if (request.answer) request.answer(UiSystemExtensionApprovalResult::unavailable);
    return false;
  }
  Entry e;
  e.dialog.kind = "approval";
  e.dialog.titleKey = "sysext_approval_title";
  e.dialog.messageKey = request.descriptionKey;
  e.dialog.confirmKey = "open_system_settings";
  e.dialog.url = request.url;
  auto answer = request.answer;
  // resolved comes from closeApprovalPrompt alone. By the time confirmed arrives, answer() has
  // already called launchUrl with the dialog's address.
  e.finish = [answer](Outcome o) {
    if (!answer) return;
    answer(o == Outcome::resolved    ? UiSystemExtensionApprovalResult::resolved
           : o == Outcome::confirmed ? UiSystemExtensionApprovalResult::openedSettings
           : o == Outcome::failed    ? UiSystemExtensionApprovalResult::unavailable
                                     : UiSystemExtensionApprovalResult::cancelled);
  };
  enqueue(std::move(e));
  return true;
}

void PromptBroker::closeApprovalPrompt() {
  // Looks at the front entry only; an approval prompt waiting behind another dialog stays in the
  // queue.
  if (!showing_ || queue_.empty() || queue_.front().dialog.kind != "approval") return;
  closeShownWith(Outcome::resolved);
}

void PromptBroker::showConfirmDialog(const std::string& confirmKey, const std::string& titleKey,
                                     const std::string& messageKey, bool destructive, bool focusConfirm,
                                     std::function<void(bool)> done) {
  if (!d_.rootMounted()) {
    if (done) done(false);
    return;
  }
  Entry e;
  e.dialog.kind = "confirm";
  e.dialog.titleKey = titleKey;
  e.dialog.messageKey = messageKey;
  e.dialog.confirmKey = confirmKey;
  e.dialog.destructive = destructive;
  e.dialog.focusConfirm = focusConfirm;
  e.finish = [done](Outcome o) {
    if (done) done(o == Outcome::confirmed);
  };
  enqueue(std::move(e));
}

int PromptBroker::askConfirm(PromptDialog dialog, std::function<void(bool)> done) {
  if (!d_.rootMounted()) {
    if (done) done(false);
    return 0;
  }
  Entry e;
  e.dialog = std::move(dialog);
  // Set after the caller's dialog is taken over, so these two values win over whatever it held;
  // enqueue does the same with the id.
  e.dialog.kind = "confirm";
  e.dialog.literal = true;
  e.finish = [done](Outcome o) {
    if (done) done(o == Outcome::confirmed);
  };
  return enqueue(std::move(e));
}

void PromptBroker::showAppDialog(AppDialogRequest request, AppDialogConfirm onConfirm, std::function<void(bool)> closed) {
  if (!d_.rootMounted()) {
    if (closed) closed(false);
    return;
  }
  Entry e;
  e.dialog.kind = "action";
  e.dialog.literal = true;
  e.dialog.titleKey = std::move(request.title);
  e.dialog.messageKey = std::move(request.message);
  e.dialog.confirmKey = std::move(request.confirmLabel);
  e.dialog.icon = std::move(request.icon);
  e.dialog.image = std::move(request.image);
  e.dialog.cancelLabel = std::move(request.cancelLabel);
  e.dialog.showCancel = request.showCancel;
  e.dialog.destructive = request.destructive;
  e.dialog.focusConfirm = d_.tv;
  e.onConfirm = std::move(onConfirm);
  e.finish = [closed](Outcome o) {
    if (closed) closed(o == Outcome::confirmed);
  };
  enqueue(std::move(e));
}

// Marks the shown entry busy and runs its action with a context. The action then ends in one of
// two ways: ctx.close finishes the dialog as confirmed, or ended clears the busy state so that
// confirm can be pressed again.
void PromptBroker::confirmAction(int id) {
  if (!isShown(id)) return;
  Entry& e = queue_.front();
  if (e.dialog.kind != "action" || e.busy || !e.onConfirm) return;
  e.busy = true;
  std::weak_ptr<bool> alive = alive_;
  AppDialogContext ctx;
  // The id is checked on each call, so a context kept after its dialog has gone cannot act on the
  // one shown next.
  ctx.mounted = [this, alive, id] { return !alive.expired() && isShown(id); };
  ctx.close = [this, alive, id] {
    if (!alive.expired() && isShown(id)) closeShownWith(Outcome::confirmed);
  };
  // An action may call ended and then throw, which makes the catch below call it again; the shared
  // flag lets only the first call through.
  auto once = std::make_shared<bool>(false);
  auto ended = [this, alive, id, once] {
    if (alive.expired() || std::exchange(*once, true) || !isShown(id)) return;
    queue_.front().busy = false;
    d_.actionEnded(id);
  };
  // A copy is run because ctx.close can take the entry, and the function stored in it, out of the
  // queue while the action is still running.
  auto run = e.onConfirm;
  try {
    run(ctx, ended);
  } catch (const std::exception& ex) {
    logError("[RootApp] app dialog action failed", ex.what());
    ended();
  }
}

// The caller must have checked that the front entry is shown. If finish enqueues a new request,
// that one may show the next dialog at once; the showNext here then returns early because showing_
// is set again.
void PromptBroker::closeShownWith(Outcome o) {
  Entry e = std::move(queue_.front());
  queue_.pop_front();
  showing_ = false;
  d_.closeShown();
  e.finish(o);
  showNext();
}

void PromptBroker::withdraw(int id) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->dialog.id != id) continue;
    // Only an entry on screen has a view to close. One still waiting is dropped without touching
    // showing_, so the dialog in front stays up.
    const bool front = it == queue_.begin() && showing_;
    // Moved out before the erase, which destroys the element and makes the iterator invalid.
    Entry e = std::move(*it);
    queue_.erase(it);
    if (front) {
      showing_ = false;
      d_.closeShown();
    }
    e.finish(Outcome::declined);
    showNext();
    return;
  }
}

int PromptBroker::enqueue(Entry e) {
  // Ids start at 1, which keeps 0 free for askConfirm to mean that nothing was queued.
  const int id = nextId_++;
  e.dialog.id = id;
  queue_.push_back(std::move(e));
  showNext();
  return id;
}

void PromptBroker::showNext() {
  if (showing_ || queue_.empty()) return;
  // Set before the call to show, so a request made from inside it waits in the queue instead of
  // opening a second dialog.
  showing_ = true;
  try {
    d_.show(queue_.front().dialog);
  } catch (const std::exception& e) {
    // The dialog could not be shown: the request is answered as unavailable or cancelled.
    const std::string kind = queue_.front().dialog.kind;
    logError(kind == "approval" ? "[RootApp] system extension approval prompt failed" : "[RootApp] vpn config prompt failed",
             e.what());
    // The failed entry is removed before it is finished, and the next one gets its turn; one
    // dialog that cannot be shown does not block the rest.
    Entry failed = std::move(queue_.front());
    queue_.pop_front();
    showing_ = false;
    failed.finish(Outcome::failed);
    showNext();
  }
}

void PromptBroker::answer(int id, bool confirmed) {
  // Drops a late answer, such as a second press for a dialog that has already been taken off.
  if (!isShown(id)) return;
  if (queue_.front().dialog.kind == "action") {
    // The app dialog confirms through confirmAction; this is its cancel, refused while busy.
    if (confirmed) return confirmAction(id);
    if (queue_.front().busy) return;
  }
  // Unlike closeShownWith, this does not call closeShown: the answer comes from the view itself.
  Entry e = std::move(queue_.front());
  queue_.pop_front();
  showing_ = false;
  if (confirmed && e.dialog.kind == "approval") d_.launchUrl(e.dialog.url);
  e.finish(confirmed ? Outcome::confirmed : Outcome::declined);
  showNext();
}

std::optional<PromptDialog> PromptBroker::shown() const {
  if (!showing_ || queue_.empty()) return std::nullopt;
  return queue_.front().dialog;
}

}  // namespace tavo::ui::settings
