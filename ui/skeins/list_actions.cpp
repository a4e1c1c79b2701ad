/*
 * Runs service actions on behalf of the shell and turns their replies into notices, page closing
 * and the way to the login page. runAppsAction is the general runner, and runAppsActionInDialog
 * puts it behind a confirmation, using endingWith to tell the dialog when an attempt is over.
 * addAppFromLibrary and setAppDiscovery handle their replies themselves, because they check the
 * sign-in first and report done on refusals too. The reply callbacks hold the shell by reference,
 * so it must outlive a running action.
 */
#include "ui/skeins/list_actions.hpp"

#include <memory>
#include <utility>

#include "ui/shell/logger.hpp"

namespace tavo::ui::skeins {

ActionNotice keyNotice(std::string key, kit::NoticeKind kind, std::vector<std::pair<std::string, std::string>> params) {
  ActionNotice n;
  n.key = std::move(key);
  n.kind = kind;
  n.params = std::move(params);
  n.seconds = kit::toastSeconds(kind);
  return n;
}

ActionNotice textNotice(std::string text, kit::NoticeKind kind) {
  ActionNotice n;
  n.text = std::move(text);
  n.kind = kind;
  n.seconds = kit::toastSeconds(kind);
  return n;
}

namespace {
// A context without a mounted hook counts as mounted.
bool stillMounted(const ActionContext& c) { return !c.mounted || c.mounted(); }
}  // namespace

void runAppsAction(SkeinsShell& shell, const ActionContext& ctx, const std::string& opName, const ResponseAction& action,
                   std::function<void()> onSuccess, std::function<void()> onDone) {
  shell.showLoading();
  auto finish = [&shell, ctx, opName, onSuccess = std::move(onSuccess), onDone = std::move(onDone)](ActionReply reply) {
    if (!reply.response) logError("[Skeins] " + opName + " failed", reply.error);
    // Hidden before the mounted test, so the loading overlay also goes when the page was left in
    // the meantime.
    shell.hideLoading();
    if (!stillMounted(ctx)) return;
    if (!reply.response) return shell.notice(keyNotice("global_error", kit::NoticeKind::error));
    const ApiResponse& r = *reply.response;
    if (r.code && *r.code == 0) {
      // The success step runs while the page is still open, then the page closes, then onDone
      // follows.
      if (onSuccess) onSuccess();
      if (ctx.closeOnSuccess) ctx.closeOnSuccess();
      if (onDone) onDone();
    } else if (signInExpired(r)) {
      // The page is closed before the login page is opened, so the close cannot hit the login
      // page.
      if (ctx.closeOnExpiry) ctx.closeOnExpiry();
      if (onDone) onDone();
      shell.goLogin();
    } else {
      // A refusal leaves the page open and does not call onDone, so the user can try again.
      shell.notice(textNotice(r.message, kit::NoticeKind::error));
    }
  };
  try {
    action(std::move(finish));
  } catch (const std::exception& e) {
    // The callback has been moved into the action by now, so its failure steps are repeated here
    // on the parameters.
    logError("[Skeins] " + opName + " failed", e.what());
    shell.hideLoading();
    if (stillMounted(ctx)) shell.notice(keyNotice("global_error", kit::NoticeKind::error));
  }
}

ResponseAction endingWith(const ResponseAction& action, std::function<void()> after) {
  return [action, after = std::move(after)](std::function<void(ActionReply)> finish) {
    // Made anew for each run, because a dialog left open by a refusal can start the action again.
    // The reply path and the exception path share it, so after runs once at most.
    auto once = std::make_shared<std::function<void()>>(after);
    auto end = [once] {
      // Emptied before the call, so a nested call finds nothing left to run.
      if (auto f = std::exchange(*once, nullptr)) f();
    };
    try {
      action([finish = std::move(finish), end](ActionReply r) {
        // The reply is handled first, so the outcome has been dealt with by the time the attempt
        // is reported as over.
        finish(std::move(r));
        end();
      });
    } catch (...) {
      end();
      // Passed on so that the runner's own handler can hide the overlay and show the error.
      throw;
    }
  };
}

void runAppsActionInDialog(SkeinsShell& shell, AppDialogs& dialogs, AppDialogRequest request, const std::string& opName,
                           const ResponseAction& action, std::function<void()> onSuccess, std::function<void()> onDone,
                           std::function<void(std::optional<bool>)> closed) {
  // The value the dialog closes with, set just before the runner closes it.
  auto value = std::make_shared<std::optional<bool>>();
  auto confirm = [&shell, opName, action, onSuccess, onDone, value](const AppDialogContext& dialog,
                                                                     std::function<void()> ended) {
    // The first close hook serves success, the second an expired sign-in. Each stores its value
    // before closing, since closing may lead straight to the closed handler that reads it. A
    // refusal calls neither, so the value stays empty.
    ActionContext ctx{dialog.mounted,
                      [value, close = dialog.close] {
                        *value = true;
                        close();
                      },
                      [value, close = dialog.close] {
                        *value = false;
                        close();
                      }};
    // The callbacks are copied, not moved, so that a second confirmation after a refusal still has
    // them.
    runAppsAction(shell, ctx, opName, endingWith(action, ended), onSuccess, onDone);
  };
  dialogs.showAppDialog(std::move(request), std::move(confirm), [value, closed = std::move(closed)](bool byAction) {
    // A dialog that was not closed by its action reports no value, whatever was stored.
    if (closed) closed(byAction ? *value : std::nullopt);
  });
}

void addAppFromLibrary(SkeinsShell& shell, const ActionContext& page, const std::string& app,
                       const std::string& displayName, const ResponseAction& addApp, std::function<void()> done) {
  if (!shell.signedIn()) {
    if (page.closeOnExpiry) page.closeOnExpiry();
    shell.goLogin();
    if (done) done();
    return;
  }
  auto finish = [&shell, page, displayName, done](ActionReply reply) {
    if (!reply.response) logError("[Skeins] add app failed", reply.error);
    // Empty both without a reply and for a reply without a code; unless the sign-in has expired,
    // both end in the general failure notice.
    const auto code = reply.response ? reply.response->code : std::nullopt;
    if (code && *code == 0) {
      shell.notice(keyNotice("app_library_success", kit::NoticeKind::success, {{"app", displayName}}));
      shell.refreshTrayMenu();
    } else if (reply.response && signInExpired(*reply.response)) {
      // Only the closing depends on the page still being there; the notices and the login go
      // through the shell regardless.
      if (stillMounted(page) && page.closeOnExpiry) page.closeOnExpiry();
      shell.goLogin();
    } else if (code && *code == 20038) {
      // This code shows the service's own message and reloads the catalogue, unlike other
      // refusals. The reply exists here, since the code could only come from it.
      shell.notice(textNotice(reply.response->message, kit::NoticeKind::error));
      shell.reloadCatalogue();
    } else {
      shell.notice(keyNotice("app_library_failed", kit::NoticeKind::error));
    }
    if (done) done();
  };
  try {
    // Passed as a copy, so the handler below can still feed a throw through the same reply path.
    addApp(finish);
  } catch (const std::exception& e) {
    finish(ActionReply::raised(e.what()));
  }
}

void setAppDiscovery(SkeinsShell& shell, const ActionContext& ctx, bool value, bool closeFirst,
                     const std::function<void(bool, std::function<void(ActionReply)>)>& setAppPrefs,
                     std::function<void()> done) {
  if (!shell.signedIn()) {
    if (closeFirst && ctx.closeOnExpiry) ctx.closeOnExpiry();
    shell.goLogin();
    if (done) done();
    return;
  }
  // An unchanged value sends no request and shows no overlay, but done is still answered.
  if (value == shell.appDiscovery()) {
    if (done) done();
    return;
  }
  shell.showLoading();
  auto finish = [&shell, ctx, closeFirst, done](ActionReply reply) {
    shell.hideLoading();
    if (!reply.response) {
      shell.notice(keyNotice("global_error", kit::NoticeKind::error));
    } else if (reply.response->code && *reply.response->code == 0) {
      shell.refreshTrayMenu();
    } else if (signInExpired(*reply.response)) {
      // With closeFirst false the page stays where it is and only the login page is opened.
      if (closeFirst && stillMounted(ctx) && ctx.closeOnExpiry) ctx.closeOnExpiry();
      shell.goLogin();
      shell.notice(textNotice(reply.response->message, kit::NoticeKind::error));
    } else {
      shell.notice(textNotice(reply.response->message, kit::NoticeKind::error));
    }
    // Unlike runAppsAction, this reports the end after refusals and missing replies as well.
    if (done) done();
  };
  try {
    setAppPrefs(value, finish);
  } catch (const std::exception& e) {
    finish(ActionReply::raised(e.what()));
  }
}

}  // namespace tavo::ui::skeins
