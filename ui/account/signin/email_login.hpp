#pragma once
// LoginProvider's e-mail sign-in: the address and the typed code of the sign-in in progress,
// the code request with its 30 s cool-down (kept across restarts in the session store, the
// elapsed time clamped so a clock set back never stretches it) and the code check that ends
// in the login completion.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ui/account/code_cooldown.hpp"
#include "ui/account/login_completion.hpp"
#include "ui/account/sign_out.hpp"
#include "ui/shell/hooks.hpp"
#include "ui/shell/loading_overlay.hpp"

namespace tavo::ui::account {

struct LoginState {
  std::string email;
  std::int64_t verifyId = 0;
  std::string code;
};

struct EmailLoginDeps {
  Ref<AuthStore> auth;
  Ref<SessionStore> session;
  Ref<UiPrefsStore> ui;
  Ref<LoadingOverlay> overlay;
  Ref<LoginCompletion> completion;
  Hook<std::int64_t()> nowMs;  // wall clock
  // POST name on path with body; flag is the API client's request option.
  Hook<void(const std::string& name, const std::string& path, bool flag, OrderedJson body, ServiceReply)> post;
  // The device identifier, or the error of the host's answer (the sign-in then fails).
  Hook<void(std::function<void(std::string deviceId, std::string error)>)> ensureDeviceId;
  Hook<void(const std::string& event, const OrderedJson& params)> track;
  Hook<void(const std::string& message)> showErrorToast;
};

// From an e-mail code reply: "account_exists" with the address and the other sign-in methods,
// or a plain failure with the service's message when there are no others.
LoginResult emailAccountExistsResult(const std::string& email, const EmailVerifyResponse& reply);

// Where a code request still pending from an earlier run takes the sign-in page: the code page
// while its code is valid, the address page for 30 minutes after it expired, else nowhere.
enum class PendingVerification { none, codePage, addressPage };
PendingVerification pendingVerification(std::optional<std::int64_t> expiryMs, bool haveSkipLogin, std::int64_t nowMs);

// The e-mail pages' route argument: the map pushed with the navigation, never read from the
// location, so a link to a page brings none. A key missing, or holding a value of another type,
// counts as not given.
struct EmailRouteArgs {
  std::optional<std::string> email;
  std::optional<bool> haveExpired, requestCodeOnOpen, forceRequestCodeOnOpen, withPrecheckOnOpen;
  bool operator==(const EmailRouteArgs&) const = default;
};
EmailRouteArgs emailRouteArgs(const std::optional<nlohmann::json>& extra);
// The map of the given arguments (only those given).
nlohmann::json emailRouteExtra(const EmailRouteArgs& args);
// "/login/email/<step>".
std::string emailStepLocation(int step);

// What the address page does with its argument after its first frame: the address put into
// the field ("" for none: the field takes the focus), and whether the code page opens at once
// with the same map (a code was sent and still holds). history: oldest first.
struct AddressPageOpening {
  std::string fieldText;
  bool openCodePage = false;
};
AddressPageOpening addressPageOpening(const EmailRouteArgs& args, const StringList& history);

// What the code page's open step does: request a code (forced or not), or only resume the
// countdown of the code already sent. email, when set, becomes the sign-in's address first.
struct CodePageOpening {
  enum class Action { request, alreadySent } action = Action::request;
  std::optional<std::string> email;
  bool withPrecheck = true;
  bool force = false;
  bool operator==(const CodePageOpening&) const = default;
};
CodePageOpening codePageOpening(const EmailRouteArgs& args, bool withPrecheck);

// Whether the code page adds the delay tip under the spam tip: the trimmed address ends, letter
// case as typed, with "@" and one of the domains.
bool emailDelayTipFor(const std::string& email, const StringList& domains);
// The webmail domains whose mail is known to arrive late (deployment setting
// TAVO_SLOW_EMAIL_DOMAINS, comma-separated).
StringList slowEmailDomains(const std::string& setting);

class EmailLogin {
 public:
  static constexpr std::int64_t kAccountExists = 20016, kCodeExpired = 20012;
  explicit EmailLogin(EmailLoginDeps deps) : d_(std::move(deps)) {}

  const LoginState& state() const { return s_; }
  // Replaces the given fields; a given address joins the e-mail history (at most 3, the
  // newest last). All three given and unchanged: nothing happens.
  void update(std::optional<std::string> email, std::optional<std::int64_t> verifyId = std::nullopt,
              std::optional<std::string> code = std::nullopt);

  // Asks the service for a code unless one went out less than 30 s ago (then the countdown
  // shows the rest and nothing is sent), or force. countdown may be none.
  void requestEmailCode(CountdownTicker* countdown, bool withPrecheck, bool force, std::function<void(LoginResult)> done);
  // Checks the typed code; a good one completes the login.
  void verifyEmailCode(std::function<void(LoginResult)> done);
  // Takes the first equal address out of the e-mail history.
  void removeFromHistory(const std::string& email);
  StringList history() const;
  // The e-mail step chose another address: a code for it may be requested at once.
  void resetCooldown(CountdownTicker* countdown);
  // Seconds left of the cool-down (0 when a request may go out).
  int cooldownLeft() const;

 private:
  std::optional<std::int64_t> cooldownStart() const;
  EmailLoginDeps d_;
  LoginState s_;
  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

}  // namespace tavo::ui::account
