/*
 * Runs the e-mail sign-in: a code is requested for the address held in s_, then the typed code is
 * checked and a good one handed to the login completion. The cool-down start lives in the session
 * store, while the address history and last verify id live in the auth store. Callbacks hold a
 * weak reference to alive_ and do nothing once the object is gone. The free functions turn route
 * arguments and stored times into decisions for the pages, without touching any state.
 */
#include "ui/account/signin/email_login.hpp"

#include <algorithm>
#include <cctype>

#include "ui/shell/logger.hpp"

namespace tavo::ui::account {

LoginResult emailAccountExistsResult(const std::string& email, const EmailVerifyResponse& reply) {
  LoginResult r;
  OrderedJson others = OrderedJson::array();
  if (reply.loginTypes)
    for (LoginType t : *reply.loginTypes)
      if (t != LoginType::email) others.push_back(loginTypeName(t));
  if (others.empty()) {
    r.message = reply.head.message;
    return r;
  }
  r.message = "account_exists";
  // These two keys are the ones accountExistsOffer reads back, so both places must change
  // together.
  r.data = {{"email", email}, {"existing_login_types", others}};
  return r;
}

void EmailLogin::update(std::optional<std::string> email, std::optional<std::int64_t> verifyId,
                        std::optional<std::string> code) {
  // Needs all three values: a call with only the address still moves it to the newest place in the
  // history, even when it is unchanged.
  if (email && verifyId && code && *email == s_.email && *verifyId == s_.verifyId && *code == s_.code) return;
  if (email) {
    StringList history = d_.auth->state().emailHistory;
    // A known address is moved rather than added, so nothing is dropped for it. With a, b, c
    // stored, giving a leaves b, c, a, while giving d drops a and leaves b, c, d.
    if (auto it = std::find(history.begin(), history.end(), *email); it != history.end()) history.erase(it);
    else if (history.size() >= 3) history.erase(history.begin());
    history.push_back(*email);
    d_.auth->setEmailHistory(history);
  }
  if (email) s_.email = *email;
  if (verifyId) s_.verifyId = *verifyId;
  if (code) s_.code = *code;
}

PendingVerification pendingVerification(std::optional<std::int64_t> expiryMs, bool haveSkipLogin, std::int64_t nowMs) {
  if (!expiryMs || haveSkipLogin) return PendingVerification::none;
  if (nowMs < *expiryMs) return PendingVerification::codePage;
  constexpr std::int64_t kMinute = 60'000;
  // The division cuts to whole minutes, so 30 minutes 59 seconds after expiry still counts as 30
  // and opens the address page; at 31 minutes nothing opens.
  return (nowMs - *expiryMs) / kMinute <= 30 ? PendingVerification::addressPage : PendingVerification::none;
}

namespace {
std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // Blank text has no first character to keep and gives an empty string.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}
}  // namespace

EmailRouteArgs emailRouteArgs(const std::optional<nlohmann::json>& extra) {
  EmailRouteArgs a;
  if (!extra || !extra->is_object()) return a;
  // Keeps "not given" apart from false, because the page decisions below treat a missing
  // haveExpired differently from an explicit false.
  auto flag = [&](const char* key) -> std::optional<bool> {
    const auto it = extra->find(key);
    if (it == extra->end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  if (const auto it = extra->find("email"); it != extra->end() && it->is_string()) a.email = it->get<std::string>();
  a.haveExpired = flag("haveExpired");
  a.requestCodeOnOpen = flag("requestCodeOnOpen");
  a.forceRequestCodeOnOpen = flag("forceRequestCodeOnOpen");
  a.withPrecheckOnOpen = flag("withPrecheckOnOpen");
  return a;
}

// Writes the same keys and types emailRouteArgs reads, so arguments passed through both come back
// equal.
nlohmann::json emailRouteExtra(const EmailRouteArgs& args) {
  nlohmann::json out = nlohmann::json::object();
  if (args.email) out["email"] = *args.email;
  auto flag = [&](const char* key, const std::optional<bool>& v) {
    if (v) out[key] = *v;
  };
  flag("haveExpired", args.haveExpired);
  flag("requestCodeOnOpen", args.requestCodeOnOpen);
  flag("forceRequestCodeOnOpen", args.forceRequestCodeOnOpen);
  flag("withPrecheckOnOpen", args.withPrecheckOnOpen);
  return out;
}

std::string emailStepLocation(int step) { return "/login/email/" + std::to_string(step); }

AddressPageOpening addressPageOpening(const EmailRouteArgs& args, const StringList& history) {
  AddressPageOpening o;
  if (args.email && !args.email->empty()) o.fieldText = *args.email;
  else if (!history.empty()) o.fieldText = history.back();
  // True only for an explicit false; a missing haveExpired does not open the code page.
  o.openCodePage = args.haveExpired == false;
  return o;
}

CodePageOpening codePageOpening(const EmailRouteArgs& args, bool withPrecheck) {
  CodePageOpening o;
  o.withPrecheck = args.withPrecheckOnOpen.value_or(withPrecheck);
  const bool email = args.email && !args.email->empty();
  // An explicit request wins over an earlier code that still holds. Without an address neither
  // branch runs, leaving the default: an unforced request with no address to set.
  if (email && args.requestCodeOnOpen == true) {
    o.email = args.email;
    o.force = args.forceRequestCodeOnOpen == true;
  } else if (email && args.haveExpired == false) {
    o.email = args.email;
    o.action = CodePageOpening::Action::alreadySent;
  }
  return o;
}

bool emailDelayTipFor(const std::string& email, const StringList& domains) {
  const std::string e = trimmed(email);
  for (const auto& d : domains) {
    const std::string suffix = "@" + d;
    if (!d.empty() && e.size() > suffix.size() && e.compare(e.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

StringList slowEmailDomains(const std::string& setting) {
  StringList out;
  std::size_t i = 0;
  // The last piece has no comma after it: j becomes the length and i moves one past it, which ends
  // the loop. "a.com, ,b.com" gives two domains, and an empty setting gives none.
  while (i <= setting.size()) {
    std::size_t j = setting.find(',', i);
    if (j == std::string::npos) j = setting.size();
    const std::string d = trimmed(setting.substr(i, j - i));
    if (!d.empty()) out.push_back(d);
    i = j + 1;
  }
  return out;
}

void EmailLogin::removeFromHistory(const std::string& email) {
  StringList history = d_.auth->state().emailHistory;
  auto it = std::find(history.begin(), history.end(), email);
  if (it == history.end()) return;
  history.erase(it);
  d_.auth->setEmailHistory(history);
}

StringList EmailLogin::history() const {
  return d_.auth->state().emailHistory;
}

std::optional<std::int64_t> EmailLogin::cooldownStart() const {
  return d_.session->state().countdownStartMs;
}

int EmailLogin::cooldownLeft() const {
  const std::int64_t now = d_.nowMs();
  // Asked without force, so this agrees with what an unforced requestEmailCode would do at the
  // same moment.
  return codeRequestAllowed(now, cooldownStart(), false) ? 0 : cooldownRemainingSeconds(now, cooldownStart());
}

void EmailLogin::resetCooldown(CountdownTicker* countdown) {
  if (countdown) countdown->stop();
  // A failed store write is logged and goes no further, so choosing another address is not
  // interrupted by it.
  try {
    d_.session->setCountdownStart(0);
  } catch (const std::exception& e) {
    logError("[LoginProvider] countdown reset", e.what());
  }
}

void EmailLogin::requestEmailCode(CountdownTicker* countdown, bool withPrecheck, bool force,
                                  std::function<void(LoginResult)> done) {
  const std::int64_t now = d_.nowMs();
  // Still cooling down: the caller gets success although nothing is sent, and the countdown shows
  // the remaining seconds. No overlay is shown and no event is tracked on this path.
  if (!codeRequestAllowed(now, cooldownStart(), force)) {
    if (countdown) countdown->start(cooldownRemainingSeconds(now, cooldownStart()));
    LoginResult ok;
    ok.success = true;
    if (done) done(ok);
    return;
  }
  try {
    // Stored before the request goes out, so a second unforced call made while the reply is
    // pending is held back too. A reply with a code other than 0 sets it back to 0.
    d_.session->setCountdownStart(now);
  } catch (const std::exception& e) {
    logError("[LoginProvider] countdown start", e.what());
  }
  if (countdown) countdown->stop();
  d_.overlay->show();
  std::weak_ptr<char> alive = alive_;
  auto finish = [this, alive, countdown, done](std::optional<ApiResponse> reply, std::string error) {
    // The reply may come after this object is destroyed. The check must precede any use of a
    // member, and done is not called in that case.
    if (alive.expired()) return;
    d_.overlay->remove();
    LoginResult r;
    try {
      // Thrown so that a missing reply and an unreadable one end in the same handler below.
      if (!reply) throw std::runtime_error(error.empty() ? "no reply" : error);
      const EmailVerifyResponse v = parseEmailVerifyResponse(apiResponseToMap(*reply));
      // A reply without a code counts as a failure, not as 0.
      const std::int64_t code = v.head.code.value_or(-1);
      d_.track("client_request_email_code", {{"client_value", code == 0 ? "success" : "failure"}});
      if (code != 0) {
        if (countdown) countdown->stop();
        d_.session->setCountdownStart(0);
        d_.auth->setLastVerifyId(0);
        // No error toast here: the result carries the other methods for the chooser, or the
        // service's message when there are none.
        if (code == kAccountExists) {
          if (done) done(emailAccountExistsResult(s_.email, v));
          return;
        }
        d_.showErrorToast(v.head.message);
        r.message = v.head.message;
        if (done) done(r);
        return;
      }
      if (countdown) countdown->start(kCodeCooldownSeconds);
      d_.auth->setLastVerifyId(v.verifyId);
      // The stored expiry is replaced only when the reply brings one.
      if (v.expire) d_.auth->setLastEmailVerifyExpire(v.expire);
      // Only the verify id is passed, so the address, the typed code and the history stay as they
      // are.
      update(std::nullopt, v.verifyId);
      r.success = true;
    } catch (const std::exception& e) {
      logError("Login provider [sendEmailVerifyCode]", e.what());
      r = LoginResult{};
    }
    if (done) done(r);
  };
  OrderedJson body = {{"email", s_.email}, {"with_precheck", withPrecheck}};
  d_.post("sendEmailVerifyCode", "/api/user/auth/email_verify", true, std::move(body), finish);
}

// Works in three steps, each started from the callback of the one before: device id, code check,
// login completion. The overlay shown here stays up across them, so each path that ends the
// sign-in while the object lives must remove it before calling done.
void EmailLogin::verifyEmailCode(std::function<void(LoginResult)> done) {
  d_.overlay->show();
  std::weak_ptr<char> alive = alive_;
  // Shared end for a missing device id, a missing reply and an unreadable one. The cause goes to
  // the log, and the caller gets a result without a message.
  auto fail = [this, alive, done](const std::string& error) {
    if (alive.expired()) return;
    logError("Login provider [verifyEmailCode]", error);
    d_.overlay->remove();
    if (done) done(LoginResult{});
  };
  auto send = [this, alive, done, fail](std::string deviceId, std::string deviceError) {
    if (alive.expired()) return;
    if (!deviceError.empty()) return fail("device id unavailable: " + deviceError);
    OrderedJson body = OrderedJson::object();
    body["email"] = s_.email;
    // Taken from the auth store, where requestEmailCode saved it, and not from s_.
    body["verify_id"] = d_.auth->state().lastVerifyId;
    body["verify_code"] = verifyCodeValue(s_.code);
    body["device_id"] = deviceId;
    body["attempt_id"] = d_.auth->state().lastAttemptId;
    if (!d_.ui->state().randomHomeBottomMainAreaUiType.empty())
      body["abtest"] = {{"home_bottom_main_area_ui_type", d_.ui->state().randomHomeBottomMainAreaUiType}};
    d_.post("emailLogin", "/api/user/auth/email_login", false, std::move(body),
            [this, alive, done, fail](std::optional<ApiResponse> reply, std::string error) {
              if (alive.expired()) return;
              if (!reply) return fail(error.empty() ? "no reply" : error);
              LoginResponse login;
              try {
                login = parseLoginResponse(apiResponseToMap(*reply));
              } catch (const std::exception& e) {
                return fail(e.what());
              }
              const std::int64_t code = login.head.code.value_or(-1);
              if (code != 0) {
                d_.track("client_verify_email_code", {{"client_value", "failure"}});
                d_.overlay->remove();
                LoginResult r;
                // An expired code gets a fixed word the caller can compare with, instead of the
                // service's text.
                r.message = code == kCodeExpired ? "code_expired" : login.head.message;
                if (done) done(r);
                return;
              }
              d_.completion->completeLogin(login, LoginType::email, [this, alive, done](LoginResult r) {
                if (alive.expired()) return;
                d_.overlay->remove();
                if (done) done(r);
              });
            });
  };
  d_.ensureDeviceId(send);
}

}  // namespace tavo::ui::account
