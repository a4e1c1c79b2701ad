#pragma once
// The TV's QR sign-in: the TV asks the service for a QR session, shows its code
// ("tavo-tv-login:" and the session's token), polls the session every 2 s (one poll in flight at
// most) until a signed-in phone confirms it, then completes the login with the login the poll
// carried. An expired, cancelled or refused session, or an unusable reply, builds a new code;
// every start supersedes the previous session, so replies of an older one change nothing.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/account/auth_records.hpp"
#include "ui/account/sign_out.hpp"
#include "ui/home/scheduler.hpp"
#include "ui/shell/hooks.hpp"

namespace tavo::ui::account {

inline constexpr const char* kTvQrPayloadPrefix = "tavo-tv-login:";
inline constexpr std::int64_t kTvQrPollMs = 2000;

struct TvQrPrecheckInfo {
  std::string email;
  LoginType loginType = LoginType::email;
  std::vector<LoginType> loginTypes;
  bool operator==(const TvQrPrecheckInfo&) const = default;
};

struct TvQrLoginState {
  TvQrLoginPhase phase = TvQrLoginPhase::loading;
  std::string payload;
  std::string errorText;
  std::optional<LoginResult> loginResult;
  std::optional<std::int64_t> expire;  // ms since the epoch
  std::string googleAuthUrl, appleAuthUrl;
  std::optional<TvQrPrecheckInfo> precheck;
  TvQrRebuildReason rebuildReason = TvQrRebuildReason::manual;
};

// The TV QR sign-in requests: a new QR session and one poll of it, through the service client.
class TvQrApi {
 public:
  // POST name on path with body; flag is the API client's request option.
  using Post =
      std::function<void(const std::string& name, const std::string& path, bool flag, OrderedJson body, ServiceReply)>;
  explicit TvQrApi(Post post) : post_(std::move(post)) {}
  void tvQrCreate(ServiceReply done) const {
    post_("tvQrCreate", "/api/user/auth/tv/qr_create", false, OrderedJson::object(), std::move(done));
  }
  void tvQrPoll(OrderedJson body, ServiceReply done) const {
    post_("tvQrPoll", "/api/user/auth/tv/qr_poll", true, std::move(body), std::move(done));
  }

 private:
  Post post_;
};

struct TvQrLoginDeps {
  Ref<home::RuntimeScheduler> sched;
  // The requests, read at each use (the container's TV QR requests).
  Hook<std::shared_ptr<const TvQrApi>()> api;
  Hook<void(std::function<void(std::string deviceId, std::string error)>)> ensureDeviceId;
  // The A/B record sent with each poll ("" for none).
  Hook<std::string()> homeUiAbTest;
  Hook<void(const LoginResponse&, LoginType, std::function<void(LoginResult)>)> completeLogin;
  // The localisation of a key: the message shown for a failed completion.
  Hook<std::string(const std::string& key)> tr;
};

class TvQrLogin {
 public:
  explicit TvQrLogin(TvQrLoginDeps deps) : d_(std::move(deps)) {}
  ~TvQrLogin() { dispose(); }
  TvQrLogin(const TvQrLogin&) = delete;
  TvQrLogin& operator=(const TvQrLogin&) = delete;

  const TvQrLoginState& state() const { return s_; }
  // Called with the previous and the new state after every change.
  std::function<void(const TvQrLoginState& previous, const TvQrLoginState& next)> onChanged;

  // A new QR session: done runs once the code shows or creating it failed.
  void start(TvQrRebuildReason reason = TvQrRebuildReason::manual, std::function<void()> done = {});
  void poll(std::function<void()> done = {});
  // The user goes on past a precheck failure: later polls send "with_precheck" false.
  void continueWithoutPrecheck();
  // No page shows the code any more: the timer stops and replies in flight are dropped.
  void dispose();

  bool polling() const { return polling_; }
  bool withPrecheck() const { return withPrecheck_; }
  bool timerRunning() const { return timer_ != 0; }

 private:
  void set(TvQrLoginState next);
  void cancelTimer();
  void startTimer();
  void completeConfirmed(const TvQrPollResponse& reply, std::uint64_t g, std::function<void()> done);
  void showPrecheckFail(const TvQrPollResponse& reply, std::function<void()> done);
  TvQrLoginDeps d_;
  TvQrLoginState s_;
  home::RuntimeScheduler::TimerId timer_ = 0;
  std::uint64_t generation_ = 0;
  bool polling_ = false;
  std::int64_t qrId_ = 0;
  std::string pollSecret_;
  bool networkErrorShown_ = false;
  bool withPrecheck_ = true;
  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

}  // namespace tavo::ui::account
