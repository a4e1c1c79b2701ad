#pragma once
// The account deletion page's three actions: ask for an e-mailed code, exchange the code for a
// deletion token, confirm with the token. One action at a time (busy); a page closed while a
// request is on its way is never touched again, and a confirmation that succeeds meanwhile
// still clears the session (the profile controller runs the clean-up, not the page).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/account/code_cooldown.hpp"
#include "ui/account/sign_out.hpp"
#include "ui/home/scheduler.hpp"
#include "ui/shell/hooks.hpp"

namespace tavo::ui::account {

// "requestAccountDeletionCode": the challenge (0 when missing) and its expiry.
struct AccountDeletionChallenge {
  ApiResponse head;
  std::int64_t challengeId = 0;
  std::int64_t expire = 0;
};
AccountDeletionChallenge parseAccountDeletionChallenge(const ApiResponse& reply);

// "verifyAccountDeletionCode": the deletion token ("" when missing) and its expiry.
struct AccountDeletionToken {
  ApiResponse head;
  std::string deletionToken;
  std::int64_t expire = 0;
  // The record as logs show it: the token is "<secret-token>".
  std::string logText() const;
};
AccountDeletionToken parseAccountDeletionToken(const ApiResponse& reply);

struct AccountDeletionState {
  int step = 0;  // 0 introduction, 1 e-mail code, 2 final confirmation
  std::string code;
  std::optional<std::int64_t> challengeId;
  std::optional<std::string> deletionToken;
  bool busy = false;
  bool codeError = false;
  int countdown = 0;  // seconds before the resend link is offered
};

struct AccountDeletionDeps {
  Hook<std::string()> accountEmail;
  Hook<void(ServiceReply)> requestCode;
  Hook<void(std::int64_t challengeId, std::int64_t code, ServiceReply)> verifyCode;
  // ProfileController::deleteAccountCleanup.
  Hook<void(const std::string& deletionToken, ServiceReply)> confirm;
  Hook<void(const std::string& location)> goLocation;
  Hook<void(const std::string& message)> showError;  // "" shows the fallback text
  Hook<void()> focusCode;                            // run after the next frame
  Ref<home::RuntimeScheduler> sched;                 // the countdown and the frames
  Hook<void()> changed;
};

class AccountDeletionFlow {
 public:
  static constexpr int kResendSeconds = 30;
  static constexpr std::int64_t kSucceeded = 0, kWrongCode = 20002, kExpired = 20012;
  explicit AccountDeletionFlow(AccountDeletionDeps deps);

  const AccountDeletionState& state() const { return s_; }
  bool canStart() const { return s_.step == 0 && hasEmail(); }
  bool canRequestCode() const;
  bool canVerify() const;
  bool canConfirm() const { return s_.step == 2 && s_.deletionToken && !s_.busy; }

  void start();  // step 0 -> 1
  // Typing clears the invalid-code mark.
  void setCode(const std::string& text);
  // The back arrow: step 2 -> 1 (challenge and countdown kept), 1 -> 0 (challenge dropped);
  // true when the page should close (step 0). Ignored (false) while busy.
  bool stepBack();
  void requestDeletionCode();
  void verifyDeletionCode();
  void confirmDeletion();

 private:
  bool hasEmail() const { return !d_.accountEmail().empty(); }
  void setStep(int step);
  void resetChallenge();
  void focusCodeAfterFrame();
  // The common frame: busy while the body runs, errors logged with text and shown.
  void run(const char* logText, const std::function<void(std::function<void()> finish)>& body);
  void notify();
  AccountDeletionDeps d_;
  AccountDeletionState s_;
  std::unique_ptr<CountdownTicker> countdown_;
  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

}  // namespace tavo::ui::account
