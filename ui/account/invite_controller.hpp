#pragma once
// The invitation program's actions: the invite controller (load by generation, copy the link
// and the code with their copied marks, share, report the first share), the invite-code
// service (typed codes per user, the referrer's code, submission and what it updates) and the
// invite-code sheet (window, deadline timer, status line, confirmation and the reply's
// reaction). Everything runs on the UI loop; time comes from the scheduler.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ui/account/invite.hpp"
#include "ui/account/session_store.hpp"
#include "ui/home/scheduler.hpp"
#include "ui/shell/api_client.hpp"
#include "ui/shell/app_dialog.hpp"
#include "ui/shell/hooks.hpp"
#include "ui/shell/loading_overlay.hpp"
#include "ui/shell/shell_stores.hpp"
#include "ui/shell/stores.hpp"

namespace tavo::ui::account {

// A service reply, or none with the reason when the exchange gave none.
using InviteReply = std::function<void(std::optional<ApiResponse>, std::string error)>;

struct InviteControllerDeps {
  Ref<AuthStore> auth;
  Ref<home::RuntimeScheduler> sched;
  Ref<LoadingOverlay> overlay;
  Hook<void(InviteReply)> fetchInfo;    // GET "inviteInfo"
  Hook<void(InviteReply)> reportShare;  // POST "inviteActionShare" {}
  // Puts a text on the clipboard; false when the clipboard refused it.
  Hook<bool(const std::string&)> copyText;
  // Shares a text (with the link it carries) from an origin; done(false) when sharing failed.
  Hook<void(const std::string& text, const std::string& link, std::optional<UiRect> origin,
            std::function<void(bool shared)> done)>
      shareText;
  Hook<std::string(const std::string& key, const TextParams& params)> translate;
  Hook<void(const UiNotice&)> postNotice;
  Hook<void(const std::string& event, const OrderedJson& params)> track;
  Hook<void()> publish;  // the state or a flag changed
};

class InviteController {
 public:
  static constexpr std::int64_t kLinkCopiedMs = 500;
  static constexpr std::int64_t kCodeCopiedMs = 800;
  static constexpr std::int64_t kSharePauseMs = 500;

  explicit InviteController(InviteControllerDeps d);
  ~InviteController();
  InviteController(const InviteController&) = delete;
  InviteController& operator=(const InviteController&) = delete;

  const InviteState& state() const { return state_; }
  std::int64_t generation() const { return generation_; }
  std::int64_t appliedGeneration() const { return appliedGeneration_; }
  bool loaded() const { return loaded_; }
  bool shareReported() const { return shareReported_; }
  // The last load ended in an error that was logged (the state was republished).
  bool loadFailed() const { return loadFailed_; }

  // Nothing happens while nobody is signed in. done runs when the load ended (also early).
  void loadInviteInfo(std::function<void()> done = {});
  void copyInviteLink(std::function<void()> done = {});
  void copyInviteCode();
  void shareInvite(std::optional<UiRect> origin, std::function<void()> done = {});
  void shareFromInvitePopup(std::optional<UiRect> origin, std::function<void()> done = {});
  void reportInviteShare();
  void toggleInviteRecords();
  // The provider is rebuilt (sign-in, sign-out, deletion): a fresh state from the auth state,
  // counters and the share report flag reset; work still running for the old one is dropped.
  // While the invite page is shown, it loads again.
  void invalidate();
  // The invite page is shown or gone. While it is shown, a change of the stored account (the
  // session token, the user id or the e-mail) reloads the invitation; the invite code and link
  // a load itself stores in the auth state are no such change.
  void setPageShown(bool shown);
  bool pageShown() const { return pageShown_; }
  // The share page asks for a share as soon as it opens.
  void setPendingShare(bool v) { pendingShare_ = v; }
  bool readPendingShare() { return std::exchange(pendingShare_, false); }

 private:
  void set(InviteState s);
  void shareMessage(std::optional<UiRect> origin, std::function<void()> done);
  std::shared_ptr<bool> token() const { return alive_; }

  InviteControllerDeps d_;
  InviteState state_;
  std::int64_t generation_ = 0, appliedGeneration_ = 0;
  bool loaded_ = false, loadFailed_ = false, shareReported_ = false, pendingShare_ = false, pageShown_ = false;
  struct AccountKey {
    std::string token;
    std::int64_t userId = 0;
    std::string email;
    bool operator==(const AccountKey&) const = default;
  };
  static AccountKey accountKey(const AuthState& a) { return {a.token, a.userId, a.userEmail}; }
  AccountKey account_;
  Subscription authSub_;
  home::OneShotTimer linkTimer_, codeTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

struct InviteCodeServiceDeps {
  Ref<AuthStore> auth;
  Ref<SessionStore> session;
  Ref<UiPrefsStore> ui;
  Hook<void(const std::string& code, InviteReply)> submit;  // POST "inviteSubmit"
  // The user-info refresh; done gets an error text when it failed.
  Hook<void(std::function<void(std::optional<std::string>)>)> refreshUserInfo;
  // The referrer text of the install (always empty on this platform).
  Hook<std::string()> referrer;
};

class InviteCodeService {
 public:
  explicit InviteCodeService(InviteCodeServiceDeps d) : d_(std::move(d)) {}
  std::string typedCode(std::int64_t userId) const;
  void setTypedCode(std::int64_t userId, const std::string& code) { typedCodes_[userId] = code; }
  // Runs once on the first launch: a code in the referrer text, formatted, waits in the
  // accepted code (it only prefills the field).
  void handleFirstLaunchReferrer();
  void setAcceptInviteCode(const std::string& code);
  // Sends the code; on 0 and 20009 the typed and accepted codes go, the account is marked
  // invited without a deadline and the user information is refreshed.
  void submit(const std::string& code, InviteReply done);

 private:
  InviteCodeServiceDeps d_;
  std::map<std::int64_t, std::string> typedCodes_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

struct InviteCodeSheetDeps {
  Ref<InviteCodeService> service;
  Ref<AuthStore> auth;
  Ref<SessionStore> session;
  Ref<UiPrefsStore> ui;
  Ref<home::RuntimeScheduler> sched;
  Hook<std::string(const std::string& key, const TextParams& params)> translate;
  Hook<void(const UiNotice&)> postNotice;
  Hook<void(const std::string& location)> goLocation;
  // The code's app dialog: its confirm submits the code while it stays open, then closes it.
  Ref<AppDialogs> dialogs;
  Hook<void()> close;     // the sheet closes itself
  Hook<void()> publish;   // its state changed
  Hook<void()> accepted;  // the service took the code
};

class InviteCodeSheet {
 public:
  // One timer step at most (the longest a timer of the loop can wait): a later deadline re-arms.
  static constexpr std::int64_t kMaxTimerStepMs = 2'147'483'647;

  explicit InviteCodeSheet(InviteCodeSheetDeps d);
  ~InviteCodeSheet();
  InviteCodeSheet(const InviteCodeSheet&) = delete;
  InviteCodeSheet& operator=(const InviteCodeSheet&) = delete;

  const std::string& text() const { return text_; }
  bool windowClosed() const;
  InviteCodeStatus status() const { return inviteCodeStatus(windowClosed(), errorText_, text_); }
  bool confirmEnabled() const { return inviteCodeConfirmEnabled(windowClosed(), text_); }
  bool deadlinePassed() const { return deadlinePassed_; }
  bool submitting() const { return submitting_; }

  // An edit of the field: the formatted text (what the field then shows).
  std::string edit(const std::string& newText);
  // The deadline or the invited flag changed, or App returned to the foreground.
  void refreshDeadline();
  // Six characters in an open window: the app dialog that submits the code; what the service
  // answered is handled once the dialog has gone (a cancelled dialog only clears the error).
  void confirm();

 private:
  void arm(std::int64_t deadlineMs);
  void finish(std::optional<ApiResponse> reply, bool failed);
  InviteCodeSheetDeps d_;
  std::int64_t userId_ = 0;
  std::string text_;
  std::optional<std::string> errorText_;
  bool deadlinePassed_ = false, awaitingDialog_ = false, submitting_ = false;
  home::OneShotTimer timer_;
  Subscription sessionSub_;
  std::int64_t watchedDeadline_ = 0;
  bool watchedInvited_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavo::ui::account
