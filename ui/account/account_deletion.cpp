/*
 * Drives account deletion through numbered steps: 0 before the start, 1 for requesting and
 * entering a code, 2 for the final confirmation. A successful request yields a challenge id,
 * verifying the code against that id yields a deletion token, and confirming with that token ends
 * at the login page. The steps share the state in s_, and changes to it are announced through
 * notify. Server calls go through run, which admits one at a time, and their callbacks check alive
 * before touching the flow.
 */
#include "ui/account/account_deletion.hpp"

#include <algorithm>

#include "ui/shell/logger.hpp"

namespace tavo::ui::account {

namespace {
// Gives 0 for a missing or non-numeric field, so a string "12" reads as 0, while a float such as
// 12.9 is truncated to 12.
std::int64_t intField(const ApiResponse& r, const char* key) {
  const OrderedJson m = apiResponseToMap(r);
  auto it = m.find(key);
  if (it == m.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  return 0;
}
std::int64_t codeOf(const ApiResponse& r) { return r.code.value_or(-1); }
}  // namespace

AccountDeletionChallenge parseAccountDeletionChallenge(const ApiResponse& reply) {
  AccountDeletionChallenge c;
  c.head = reply;
  c.challengeId = intField(reply, "challenge_id");
  c.expire = intField(reply, "expire");
  return c;
}

// A deletion_token that is absent or not a string leaves the field empty, which verifyDeletionCode
// does not accept as success.
AccountDeletionToken parseAccountDeletionToken(const ApiResponse& reply) {
  AccountDeletionToken t;
  t.head = reply;
  const OrderedJson m = apiResponseToMap(reply);
  if (auto it = m.find("deletion_token"); it != m.end() && it->is_string()) t.deletionToken = it->get<std::string>();
  t.expire = intField(reply, "expire");
  return t;
}

// Prints a fixed placeholder instead of the token, so the credential stays out of the logs.
std::string AccountDeletionToken::logText() const {
  return "AccountDeletionToken{code: " + (head.code ? std::to_string(*head.code) : std::string("null")) +
         ", message: " + head.message + ", deletion_token: <secret-token>, expire: " + std::to_string(expire) + "}";
}

AccountDeletionFlow::AccountDeletionFlow(AccountDeletionDeps deps) : d_(std::move(deps)) {
  countdown_ = std::make_unique<CountdownTicker>(*d_.sched, [this](int v) {
    s_.countdown = std::max(0, v);
    notify();
  });
}

bool AccountDeletionFlow::canRequestCode() const {
  if (s_.step != 1 || s_.busy || !hasEmail()) return false;
  return !s_.challengeId || s_.countdown == 0;  // first request, or the resend link
}

// The size counts bytes, not digits; verifyDeletionCode checks the characters themselves.
bool AccountDeletionFlow::canVerify() const {
  return s_.step == 1 && s_.challengeId && !s_.busy && s_.code.size() == 6;
}

void AccountDeletionFlow::notify() {
  d_.changed();
}

// Does not notify: callers do that once the rest of their state is consistent, either directly or
// through finish.
void AccountDeletionFlow::setStep(int step) {
  s_.code.clear();
  s_.step = step;
}

void AccountDeletionFlow::start() {
  if (!canStart()) return;
  setStep(1);
  notify();
}

void AccountDeletionFlow::setCode(const std::string& text) {
  if (s_.code == text) return;
  s_.code = text;
  s_.codeError = false;
  notify();
}

// Returns true only at step 0, where nothing is left to undo. Going from 2 to 1 drops the token
// but keeps the challenge and its countdown; going from 1 to 0 drops the challenge too.
bool AccountDeletionFlow::stepBack() {
  if (s_.busy) return false;
  if (s_.step == 0) return true;
  if (s_.step == 2) {
    s_.deletionToken.reset();
    s_.codeError = false;
    setStep(1);
  } else {
    resetChallenge();
    setStep(0);
  }
  notify();
  return false;
}

void AccountDeletionFlow::resetChallenge() {
  if (countdown_) countdown_->stop();
  s_.challengeId.reset();
  s_.countdown = 0;
  s_.codeError = false;
}

void AccountDeletionFlow::focusCodeAfterFrame() {
  std::weak_ptr<char> alive = alive_;
  d_.sched->afterFrame([this, alive] {
    if (!alive.expired()) d_.focusCode();
  });
}

// The body must call finish on every path, or busy stays set and later calls are ignored. The
// catch covers only what is thrown before body returns, not a reply callback that runs later.
void AccountDeletionFlow::run(const char* logText, const std::function<void(std::function<void()>)>& body) {
  if (s_.busy) return;
  s_.busy = true;
  notify();
  std::weak_ptr<char> alive = alive_;
  auto finish = [this, alive] {
    if (alive.expired()) return;
    s_.busy = false;
    notify();
  };
  try {
    body(finish);
  } catch (const std::exception& e) {
    logError(logText, e.what());
    d_.showError("");
    finish();
  }
}

void AccountDeletionFlow::requestDeletionCode() {
  if (!canRequestCode()) return;
  std::weak_ptr<char> alive = alive_;
  run("request account deletion code failed", [this, alive](std::function<void()> finish) {
    d_.requestCode([this, alive, finish](std::optional<ApiResponse> reply, std::string error) {
      if (alive.expired()) return;
      if (!reply) {
        logError("request account deletion code failed", error);
        d_.showError("");
        return finish();
      }
      const auto c = parseAccountDeletionChallenge(*reply);
      // An id of 0 counts as failure, since intField gives 0 when the field is absent.
      if (codeOf(c.head) != kSucceeded || c.challengeId == 0) {
        d_.showError(c.head.message);
        return finish();
      }
      s_.challengeId = c.challengeId;
      s_.codeError = false;
      s_.code.clear();
      if (countdown_) countdown_->start(kResendSeconds);
      focusCodeAfterFrame();
      finish();
    });
  });
}

void AccountDeletionFlow::verifyDeletionCode() {
  if (!canVerify()) return;
  std::int64_t code = 0;
  // The code is sent as a number, so leading zeros vanish: "001234" becomes 1234.
  for (char ch : s_.code) {
    if (ch < '0' || ch > '9') return;  // only digits are sent
    code = code * 10 + (ch - '0');
  }
  // Copied before run, which notifies listeners before it calls the body.
  const std::int64_t challenge = *s_.challengeId;
  std::weak_ptr<char> alive = alive_;
  run("verify account deletion code failed", [this, alive, challenge, code](std::function<void()> finish) {
    d_.verifyCode(challenge, code, [this, alive, finish](std::optional<ApiResponse> reply, std::string error) {
      if (alive.expired()) return;
      if (!reply) {
        logError("verify account deletion code failed", error);
        d_.showError("");
        return finish();
      }
      const auto t = parseAccountDeletionToken(*reply);
      const std::int64_t c = codeOf(t.head);
      if (c == kSucceeded && !t.deletionToken.empty()) {
        s_.deletionToken = t.deletionToken;
        s_.codeError = false;
        setStep(2);
      } else if (c == kWrongCode) {
        // A wrong code keeps the challenge and countdown, so another try uses the same id.
        s_.code.clear();
        s_.codeError = true;
        focusCodeAfterFrame();
      } else {
        if (c == kExpired) {
          // Without a challenge, canRequestCode no longer waits for the countdown.
          resetChallenge();
          s_.code.clear();
        }
        d_.showError(t.head.message);
      }
      finish();
    });
  });
}

void AccountDeletionFlow::confirmDeletion() {
  if (!canConfirm()) return;
  const std::string token = *s_.deletionToken;
  std::weak_ptr<char> alive = alive_;
  // The clean-up belongs to the app: it finishes even when this page is gone.
  run("confirm account deletion failed", [this, alive, token](std::function<void()> finish) {
    d_.confirm(token, [this, alive, finish](std::optional<ApiResponse> reply, std::string error) {
      if (alive.expired()) return;
      if (reply && codeOf(*reply) == kSucceeded) {
        // Should navigation destroy this flow, finish sees that alive has expired and changes
        // nothing.
        d_.goLocation("/login");
        return finish();
      }
      if (!reply) {
        logError("confirm account deletion failed", error);
        d_.showError("");
        return finish();
      }
      if (codeOf(*reply) == kExpired) {
        // Expiry voids both token and challenge, so the user needs a new code; other refusals stay
        // at step 2 with the token kept.
        s_.deletionToken.reset();
        resetChallenge();
        setStep(1);
      }
      d_.showError(reply->message);
      finish();
    });
  });
}

}  // namespace tavo::ui::account
