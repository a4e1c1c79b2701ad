/*
 * Runs the invitation pages, the invite-code submission and the sheet in which a code is typed.
 * The controller loads the invitation, merges replies by generation and publishes each new state;
 * sharing chains load, link copy, pause and share sheet through callbacks. The sheet keeps its
 * draft in the service per user, follows the session's deadline with a timer and submits through
 * the service once a dialog is confirmed. Asynchronous callbacks hold a weak pointer to their
 * owner's alive token and test it before touching the owner's state.
 */
#include "ui/account/invite_controller.hpp"

#include <stdexcept>
#include <utility>

#include "ui/shell/logger.hpp"

namespace tavo::ui::account {

namespace {

UiNotice toastNotice(const std::string& key, std::optional<std::string> message = std::nullopt,
                     const std::string& category = "tip") {
  UiNotice n;
  n.key = key;
  n.message = std::move(message);
  n.category = category;
  n.presentation = "toast";
  return n;
}

// The cast matters: isspace is undefined for a negative char, which any non-ASCII byte can be.
// Text of only whitespace gives an empty string.
std::string trimmed(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

// ---- the invite controller ----

InviteController::InviteController(InviteControllerDeps d)
    : d_(std::move(d)), linkTimer_(*d_.sched), codeTimer_(*d_.sched) {
  state_ = seedInviteState(std::nullopt, d_.auth->state());
  account_ = accountKey(d_.auth->state());
  // Auth changes that leave the account key the same are ignored, among them the code and link
  // that a load writes back if the key does not cover them. A real switch reloads only while a
  // page shows the invitation.
  authSub_ = d_.auth->subscribe([this](const AuthState& a) {
    const AccountKey now = accountKey(a);
    if (now == account_) return;
    account_ = now;
    if (pageShown_) loadInviteInfo();
  });
}

// Starts no load itself; it only decides whether a later account switch or invalidate() loads at
// once.
void InviteController::setPageShown(bool shown) {
  pageShown_ = shown;
  account_ = accountKey(d_.auth->state());
}

InviteController::~InviteController() { *alive_ = false; }

void InviteController::set(InviteState s) {
  state_ = std::move(s);
  d_.publish();
}

// Replacing the token expires the weak pointers of requests in flight, so their replies are
// dropped. That is what allows both generations to restart at 0: an old reply numbered 3 could
// otherwise pass as newer than the first load of the fresh state.
void InviteController::invalidate() {
  *alive_ = false;
  alive_ = std::make_shared<bool>(true);
  linkTimer_.cancel();
  codeTimer_.cancel();
  generation_ = appliedGeneration_ = 0;
  loaded_ = loadFailed_ = shareReported_ = false;
  set(seedInviteState(std::nullopt, d_.auth->state()));
  // A page that shows the invitation fills the fresh state at once.
  account_ = accountKey(d_.auth->state());
  if (pageShown_) loadInviteInfo();
}

// Calls done in every outcome, at once when signed out. In that case loaded_ stays false, so a
// later share tries the load again.
void InviteController::loadInviteInfo(std::function<void()> done) {
  auto finish = [done] {
    if (done) done();
  };
  if (!d_.auth->state().signedIn()) return finish();
  // Numbers this load so that replies may arrive in any order. With loads 1 and 2 in flight and 2
  // answering first, applied becomes 2; reply 1 is then not merged and applied stays 2.
  const std::int64_t g = ++generation_;
  std::weak_ptr<bool> alive = alive_;
  d_.fetchInfo([this, alive, g, finish](std::optional<ApiResponse> reply, std::string error) {
    if (alive.expired()) return finish();
    loaded_ = true;
    try {
      std::optional<InviteInfo> info;
      if (reply) info = parseInviteInfo(apiResponseToMap(*reply));
      else logWarn("[Invite] inviteInfo gave no reply", error);
      // Built from the state at reply time, not at request time, so flags changed during the load,
      // such as an expanded record list, survive the merge.
      const InviteState base = seedInviteState(state_, d_.auth->state());
      auto [applied, merged] = mergeInviteInfo(base, info, g, appliedGeneration_);
      const bool advanced = applied != appliedGeneration_;
      appliedGeneration_ = applied;
      loadFailed_ = false;
      set(merged);
      // Only a reply that was really merged is written back to the auth state, and empty values
      // never overwrite what is stored there. The token is tested again between the two writes
      // because the first may run subscribers.
      if (advanced) {
        if (!merged.inviteCode.empty()) d_.auth->setInviteCode(merged.inviteCode);
        if (alive.expired()) return finish();
        if (!merged.shortUrl.empty()) d_.auth->setInviteShortUrl(merged.shortUrl);
      }
    } catch (const std::exception& e) {
      logError("loadInviteInfo error", e.what());
      if (alive.expired()) return finish();
      loadFailed_ = true;
      set(state_);
    }
    finish();
  });
}

// A link still marked as copied is not copied again, and a refused clipboard only posts a notice.
// Both still call done, so a share goes on either way.
void InviteController::copyInviteLink(std::function<void()> done) {
  auto finish = [done] {
    if (done) done();
  };
  if (state_.linkCopied) return finish();
  if (!d_.copyText(linkDisplayForm(state_.shortUrl))) {
    logError("copy clipboard failed", "the clipboard refused the link");
    d_.postNotice(toastNotice("copy_failed"));
    return finish();
  }
  InviteState s = state_;
  s.linkCopied = true;
  set(s);
  // The callback starts from the current state_, not from the copy made above, or it would undo
  // whatever a load merged in the meantime.
  linkTimer_.start(kLinkCopiedMs, [this] {
    InviteState c = state_;
    c.linkCopied = false;
    set(c);
  });
  finish();
}

void InviteController::copyInviteCode() {
  if (state_.codeCopied) return;
  d_.overlay->show();
  if (!d_.copyText(state_.inviteCode)) {
    logError("copy clipboard failed", "the clipboard refused the code");
    d_.postNotice(toastNotice("copy_failed"));
  } else {
    InviteState s = state_;
    s.codeCopied = true;
    set(s);
    codeTimer_.start(kCodeCopiedMs, [this] {
      InviteState c = state_;
      c.codeCopied = false;
      set(c);
    });
  }
  d_.overlay->remove();
}

// The first share has to load, so the overlay covers the whole wait; later ones show it only after
// the pause, just before the share sheet is requested. The shared flag records whether this share
// put the overlay up, so finish removes it exactly once.
void InviteController::shareInvite(std::optional<UiRect> origin, std::function<void()> done) {
  const bool first = !loaded_;
  auto overlayShown = std::make_shared<bool>(false);
  // Taken as a plain pointer so that finish can remove the overlay without reading the controller,
  // which may be gone by then.
  LoadingOverlay* overlay = d_.overlay;
  // The overlay goes in every outcome, also when the controller went meanwhile.
  auto finish = [overlay, overlayShown, done] {
    if (*overlayShown) overlay->remove();
    *overlayShown = false;
    if (done) done();
  };
  if (first) {
    overlay->show();
    *overlayShown = true;
  }
  std::weak_ptr<bool> alive = alive_;
  auto afterLoad = [this, alive, first, overlayShown, origin, finish] {
    if (alive.expired()) return finish();
    copyInviteLink([this, alive, first, overlayShown, origin, finish] {
      if (alive.expired()) return finish();
      d_.sched->startTimer(kSharePauseMs, false, [this, alive, first, overlayShown, origin, finish] {
        if (alive.expired()) return finish();
        if (!first && !*overlayShown) {
          d_.overlay->show();
          *overlayShown = true;
        }
        shareMessage(origin, finish);
      });
    });
  };
  if (first) loadInviteInfo(afterLoad);
  else afterLoad();
}

void InviteController::shareMessage(std::optional<UiRect> origin, std::function<void()> done) {
  const std::string link = linkDisplayForm(state_.shortUrl);
  const std::string text =
      renderCopy(shareMessageFor(state_.rewardPreview), d_.translate, {{"link", link}, {"code", state_.inviteCode}});
  std::weak_ptr<bool> alive = alive_;
  d_.shareText(text, link, origin, [this, alive, done](bool shared) {
    if (!shared) {
      logError("[Invite] share sheet failed", "the share did not open");
      d_.postNotice(toastNotice("share_failed"));
    } else if (!alive.expired()) {
      reportInviteShare();
    }
    done();
  });
}

// Loads first only when there is neither a code nor a link to share. That load sets loaded_ when
// its reply arrives, so shareInvite does not load a second time.
void InviteController::shareFromInvitePopup(std::optional<UiRect> origin, std::function<void()> done) {
  d_.track("share_pop_click", OrderedJson::object());
  std::weak_ptr<bool> alive = alive_;
  auto go = [this, alive, origin, done] {
    if (alive.expired()) {
      if (done) done();
      return;
    }
    shareInvite(origin, done);
  };
  if (state_.inviteCode.empty() && state_.shortUrl.empty()) loadInviteInfo(go);
  else go();
}

// The flag is set only by a reply with code 0, so after a failed report the next successful share
// reports again. invalidate() clears it.
void InviteController::reportInviteShare() {
  if (shareReported_) return;
  std::weak_ptr<bool> alive = alive_;
  d_.reportShare([this, alive](std::optional<ApiResponse> reply, std::string error) {
    if (!reply) return logError("inviteActionShare failed", error);
    if (alive.expired()) return;
    if (reply->code && *reply->code == 0) shareReported_ = true;
  });
}

void InviteController::toggleInviteRecords() {
  InviteState s = state_;
  s.recordsExpanded = !s.recordsExpanded;
  set(s);
}

// ---- the invite-code service ----

std::string InviteCodeService::typedCode(std::int64_t userId) const {
  auto it = typedCodes_.find(userId);
  return it == typedCodes_.end() ? std::string() : it->second;
}

void InviteCodeService::handleFirstLaunchReferrer() {
  if (!d_.ui->state().isFirstLaunch) return;
  // Cleared before the referrer is read, so a text without a usable code is not looked at again on
  // the next launch.
  d_.ui->setIsFirstLaunch(false);
  const std::string text = d_.referrer();
  auto code = inviteCodeFromReferrer(text);
  if (!code) return;
  // Outside text: only what the field itself would accept waits in it.
  const std::string formatted = inviteCodeFormatter(*code);
  if (!formatted.empty()) setAcceptInviteCode(formatted);
}

void InviteCodeService::setAcceptInviteCode(const std::string& code) {
  if (d_.ui->state().acceptInviteCode != code) d_.ui->setAcceptInviteCode(code);
}

// The user id is taken now, so the draft erased later belongs to the account that submitted, even
// if another has signed in since. done runs whatever the reply, also after the service is gone.
void InviteCodeService::submit(const std::string& code, InviteReply done) {
  const std::int64_t userId = d_.auth->state().userId;
  std::weak_ptr<bool> alive = alive_;
  d_.submit(code, [this, alive, userId, done](std::optional<ApiResponse> reply, std::string error) {
    if (reply && reply->code && (*reply->code == 0 || *reply->code == 20009) && !alive.expired()) {
      typedCodes_.erase(userId);
      try {
        // Invited is set before the deadline is zeroed: a zero deadline on an account not yet
        // invited counts as a closed window, which the sheet's subscription would briefly show.
        d_.session->setInvited(true);
        d_.session->setInviteDeadline(0);
      } catch (const std::exception& e) {
        logError("[Invite] storing the invitation failed", e.what());
      }
      setAcceptInviteCode("");
      d_.refreshUserInfo([](std::optional<std::string> err) {
        if (err) logError("[Invite] refresh user info after submit failed", *err);
      });
    }
    done(std::move(reply), std::move(error));
  });
}

// ---- the invite-code sheet ----

InviteCodeSheet::InviteCodeSheet(InviteCodeSheetDeps d) : d_(std::move(d)), timer_(*d_.sched) {
  userId_ = d_.auth->state().userId;
  const std::string typed = d_.service->typedCode(userId_);
  // The user's own unfinished draft wins over the code waiting from the referrer.
  text_ = !typed.empty() ? typed : d_.ui->state().acceptInviteCode;
  watchedDeadline_ = d_.session->state().inviteDeadline;
  watchedInvited_ = d_.session->state().invited;
  sessionSub_ = d_.session->subscribe([this](const SessionState& s) {
    if (s.inviteDeadline == watchedDeadline_ && s.invited == watchedInvited_) return;
    const bool deadlineChanged = s.inviteDeadline != watchedDeadline_;
    watchedDeadline_ = s.inviteDeadline;
    watchedInvited_ = s.invited;
    if (deadlineChanged) refreshDeadline();
    else d_.publish();
  });
  refreshDeadline();
}

InviteCodeSheet::~InviteCodeSheet() { *alive_ = false; }

bool InviteCodeSheet::windowClosed() const {
  const auto& s = d_.session->state();
  return isInviteWindowClosed(s.invited, s.inviteDeadline, deadlinePassed_, d_.sched->wallMs());
}

// Runs whenever the deadline changes, and drops the old timer first. Without a deadline no timer
// runs and the passed flag is cleared; isInviteWindowClosed then decides by the invited flag.
void InviteCodeSheet::refreshDeadline() {
  timer_.cancel();
  const std::int64_t deadline = d_.session->state().inviteDeadline;
  constexpr std::int64_t kMaxSeconds = 8'640'000'000'000;
  if (deadline <= 0) {
    deadlinePassed_ = false;
  } else {
    // Capped before the multiplication, so a huge deadline cannot overflow 64 bits; the largest
    // result is 8,640,000,000,000,000 ms.
    const std::int64_t deadlineMs = deadline > kMaxSeconds ? kMaxSeconds * 1000 : deadline * 1000;
    deadlinePassed_ = deadlineMs - d_.sched->wallMs() <= 0;
    if (!deadlinePassed_) arm(deadlineMs);
  }
  d_.publish();
}

// Waits in steps of at most kMaxTimerStepMs and reads the wall clock afresh after each. A deadline
// two and a half steps away takes two full waits and a half one.
void InviteCodeSheet::arm(std::int64_t deadlineMs) {
  const std::int64_t left = deadlineMs - d_.sched->wallMs();
  if (left <= 0) {
    deadlinePassed_ = true;
    d_.publish();
    return;
  }
  timer_.start(std::min(left, kMaxTimerStepMs), [this, deadlineMs] { arm(deadlineMs); });
}

// Returns the formatted text for the field to show, which may be shorter than what was entered. An
// edit also clears the inline error.
std::string InviteCodeSheet::edit(const std::string& newText) {
  text_ = inviteCodeFormatter(newText);
  d_.service->setTypedCode(userId_, text_);
  errorText_.reset();
  d_.publish();
  return text_;
}

void InviteCodeSheet::confirm() {
  const std::string code = trimmed(text_);
  if (code.size() != 6 || windowClosed() || awaitingDialog_ || submitting_) return;
  awaitingDialog_ = true;
  AppDialogRequest request;
  request.title = d_.translate("invite_code_confirm_title", {{"code", code}});
  request.message = d_.translate("invite_code_confirm_description", {});
  request.confirmLabel = d_.translate("confirm", {});
  // What the submission gave: the reply, or a failed request; none until it ran.
  struct Outcome {
    std::optional<ApiResponse> reply;
    bool failed = false;
  };
  auto outcome = std::make_shared<Outcome>();
  std::weak_ptr<bool> alive = alive_;
  // The window is tested again because the deadline may pass while the dialog is open. The outcome
  // then stays empty, as it does after a cancel, and finish() posts no notice.
  auto submit = [this, alive, code, outcome](const AppDialogContext& dialog, std::function<void()> ended) {
    if (alive.expired() || windowClosed()) {
      dialog.close();
      return ended();
    }
    submitting_ = true;
    d_.publish();
    d_.service->submit(code, [this, alive, outcome, dialog, ended](std::optional<ApiResponse> reply, std::string error) {
      if (!alive.expired()) submitting_ = false;
      if (!reply) {
        logError("[Invite] submit invite code failed", error);
        outcome->failed = true;
      }
      // Stored before the dialog closes, since the closing callback reads the outcome.
      outcome->reply = std::move(reply);
      dialog.close();
      ended();
    });
  };
  d_.dialogs->showAppDialog(std::move(request), std::move(submit), [this, alive, outcome](bool) {
    if (alive.expired()) return;
    awaitingDialog_ = false;
    finish(std::move(outcome->reply), outcome->failed);
  });
}

void InviteCodeSheet::finish(std::optional<ApiResponse> reply, bool failed) {
  if (failed) {
    d_.postNotice(toastNotice("failed_please_try_again"));
  } else if (!reply) {
    errorText_.reset();
  } else {
    // A reply without a code becomes -1 and so ends in the last branch, as a general failure.
    const std::int64_t code = reply->code.value_or(-1);
    const std::string message = reply->message;
    const std::string fallback = d_.translate("notice_failed_please_try_again", {});
    if (code == 0) {
      d_.postNotice(toastNotice("invite_code_submit_success"));
      d_.accepted();
      d_.close();
      return;
    }
    if (code == 401 || code == 20001) {
      d_.close();
      d_.goLocation("/login");
      return;
    }
    // These two codes keep the sheet open with the message under the field, so the user can
    // correct the text.
    if (code == 20008 || code == 20010) {
      errorText_ = message.empty() ? fallback : message;
    } else if (code == 20009) {
      d_.postNotice(toastNotice("", message.empty() ? fallback : message, "info"));
      d_.close();
      return;
    } else {
      d_.postNotice(toastNotice("failed_please_try_again", message.empty() ? std::nullopt : std::optional(message)));
    }
  }
  // Reached only by the outcomes that leave the sheet open; those that close it have returned.
  d_.publish();
}

}  // namespace tavo::ui::account
