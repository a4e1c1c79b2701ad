/*
 * Runs one QR session at a time as a state machine whose changes reach the page through onChanged.
 * A start creates the session and then the timer; each tick polls, and the reply moves the phase
 * on, ends in a login or leads back to start. Two guards cover the asynchronous replies: alive_
 * tells whether the object still exists, and generation_ whether the reply belongs to the current
 * session. The done callbacks are handed along from step to step, so a poll that leads to a new
 * session ends when that session's creation does.
 */
#include "ui/account/tv/tv_qr_login.hpp"

#include <stdexcept>

#include "ui/shell/logger.hpp"

namespace tavo::ui::account {

// The new state is stored before the callback runs, so a handler that reads state() sees the same
// values as its second argument. That argument is s_ itself, and a nested change shows through it.
void TvQrLogin::set(TvQrLoginState next) {
  TvQrLoginState previous = std::move(s_);
  s_ = std::move(next);
  if (onChanged) onChanged(previous, s_);
}

// Zero stands for no timer, which timerRunning relies on.
void TvQrLogin::cancelTimer() {
  if (timer_) d_.sched->cancelTimer(timer_);
  timer_ = 0;
}

void TvQrLogin::startTimer() {
  // Cancelling first keeps at most one timer, also when continueWithoutPrecheck follows an earlier
  // start.
  cancelTimer();
  std::weak_ptr<char> alive = alive_;
  timer_ = d_.sched->startTimer(kTvQrPollMs, true, [this, alive] {
    if (!alive.expired()) poll();
  });
}

void TvQrLogin::dispose() {
  cancelTimer();
  // The new number makes replies in flight fail their generation check; they still run their done
  // callback. A later start works as usual.
  ++generation_;
}

void TvQrLogin::start(TvQrRebuildReason reason, std::function<void()> done) {
  cancelTimer();
  const std::uint64_t g = ++generation_;
  withPrecheck_ = true;
  TvQrLoginState next;
  // The message outlives the reset, so the reason a session ended stays readable beside the new
  // code. The other fields return to their defaults, with the phase at loading.
  next.errorText = s_.errorText;
  next.rebuildReason = reason;
  set(std::move(next));
  std::weak_ptr<char> alive = alive_;
  // A failure changes the state only while its session is current, but done runs either way. No
  // timer runs after createFailed, so polling resumes only with another start.
  auto fail = [this, g, done](const std::string& error) {
    logError("TvQrLogin [start]", error);
    if (generation_ == g) {
      TvQrLoginState n = s_;
      n.phase = TvQrLoginPhase::createFailed;
      set(std::move(n));
    }
    if (done) done();
  };
  auto api = d_.api();
  if (!api) return fail("no service client");
  api->tvQrCreate([this, alive, g, done, fail](std::optional<ApiResponse> reply, std::string error) {
            if (alive.expired()) return;
            if (generation_ != g) {
              if (done) done();
              return;
            }
            try {
              if (!reply) throw std::runtime_error(error.empty() ? "no reply" : error);
              const TvQrCreateResponse c = parseTvQrCreateResponse(apiResponseToMap(*reply));
              // An empty token counts as a failed creation, since the payload would be the bare
              // prefix.
              if (!stepSucceeded(c.head) || c.qrToken.empty()) {
                TvQrLoginState n = s_;
                n.phase = TvQrLoginPhase::createFailed;
                set(std::move(n));
                if (done) done();
                return;
              }
              // Both values go into each poll's body, so they are stored before the timer starts.
              qrId_ = c.qrId;
              pollSecret_ = c.pollSecret;
              TvQrLoginState n = s_;
              n.phase = TvQrLoginPhase::showing;
              n.payload = std::string(kTvQrPayloadPrefix) + c.qrToken;
              n.expire = c.expire;
              n.googleAuthUrl = c.googleAuthUrl;
              n.appleAuthUrl = c.appleAuthUrl;
              set(std::move(n));
              startTimer();
              if (done) done();
            } catch (const std::exception& e) {
              fail(e.what());
            }
          });
}

void TvQrLogin::poll(std::function<void()> done) {
  // A tick during a poll in flight sends nothing and just runs its own done, so slow replies do
  // not pile up requests.
  if (polling_) {
    if (done) done();
    return;
  }
  polling_ = true;
  // The number is taken once and compared after both waits, for the device id and for the reply,
  // as a start can come during either.
  const std::uint64_t g = generation_;
  std::weak_ptr<char> alive = alive_;
  // Every way out of a poll clears the in-flight flag (only for the session it belongs to: a
  // newer start may already poll).
  auto finish = [this, alive, done] {
    if (alive.expired()) return;
    polling_ = false;
    if (done) done();
  };
  auto fail = [finish](const std::string& error) {
    logError("TvQrLogin [poll]", error);
    finish();
  };
  auto api = d_.api();
  if (!api) return fail("no service client");
  const std::string ab = d_.homeUiAbTest();
  d_.ensureDeviceId([this, api, alive, g, ab, finish, fail](std::string deviceId, std::string deviceError) {
    if (alive.expired()) return;
    if (generation_ != g) return finish();
    if (!deviceError.empty()) return fail("device id unavailable: " + deviceError);
    OrderedJson body = OrderedJson::object();
    body["qr_id"] = qrId_;
    body["poll_secret"] = pollSecret_;
    body["device_id"] = deviceId;
    body["with_precheck"] = withPrecheck_;
    // The key is left out entirely when there is no record, instead of being sent empty.
    if (!ab.empty()) body["abtest"] = {{"home_bottom_main_area_ui_type", ab}};
    api->tvQrPoll(std::move(body), [this, alive, g, finish, fail](std::optional<ApiResponse> reply, std::string error) {
              if (alive.expired()) return;
              if (generation_ != g) return finish();
              try {
                // A missing or unparsable reply is logged and leaves the state as it is; the timer
                // keeps running and the next tick tries again.
                if (!reply) throw std::runtime_error(error.empty() ? "no reply" : error);
                const TvQrPollResponse r = parseTvQrPollResponse(apiResponseToMap(*reply));
                if (!stepSucceeded(r.head)) {
                  // HTTP 200 with a failed step means the service refused the session, so a new
                  // code is built. The message is set first because start copies it over. With
                  // another HTTP status the session and timer stay, and the message shows until a
                  // poll succeeds.
                  if (r.head.httpStatus == 200) {
                    networkErrorShown_ = false;
                    TvQrLoginState n = s_;
                    n.errorText = r.head.message;
                    set(std::move(n));
                    return start(TvQrRebuildReason::businessError, finish);
                  }
                  networkErrorShown_ = true;
                  TvQrLoginState n = s_;
                  n.errorText = r.head.message;
                  set(std::move(n));
                  return finish();
                }
                // The flag marks the text as a connection message. Without it, the first good poll
                // would also wipe a refusal text that start had carried over.
                if (networkErrorShown_) {
                  networkErrorShown_ = false;
                  TvQrLoginState n = s_;
                  n.errorText.clear();
                  set(std::move(n));
                }
                switch (r.status) {
                  case TvQrStatus::pending:
                    // The state is set only when the phase differs, so repeated polls with the
                    // same status do not call onChanged each time.
                    if (s_.phase != TvQrLoginPhase::showing) {
                      TvQrLoginState n = s_;
                      n.phase = TvQrLoginPhase::showing;
                      set(std::move(n));
                    }
                    return finish();
                  case TvQrStatus::scanned:
                    if (s_.phase != TvQrLoginPhase::scannedWaiting) {
                      TvQrLoginState n = s_;
                      n.phase = TvQrLoginPhase::scannedWaiting;
                      set(std::move(n));
                    }
                    return finish();
                  case TvQrStatus::confirmed:
                    return completeConfirmed(r, g, finish);
                  case TvQrStatus::canceled:
                    // finish travels with the new start, so polling_ stays set until the next code
                    // shows or its creation fails.
                    return start(TvQrRebuildReason::canceled, finish);
                  case TvQrStatus::expired:
                    return start(TvQrRebuildReason::expired, finish);
                  case TvQrStatus::precheckFail:
                    return showPrecheckFail(r, finish);
                }
                finish();
              } catch (const std::exception& e) {
                fail(e.what());
              }
            });
  });
}

void TvQrLogin::completeConfirmed(const TvQrPollResponse& reply, std::uint64_t g, std::function<void()> done) {
  // A confirmation without a user token cannot be completed, so it is treated as an unusable reply
  // and a new code is built.
  if (!reply.login || reply.login->userToken.empty()) {
    logError("TvQrLogin [poll]", "confirmed without login payload");
    return start(TvQrRebuildReason::invalidResponse, std::move(done));
  }
  // The confirmed session must not be polled again while the login is being stored.
  cancelTimer();
  std::weak_ptr<char> alive = alive_;
  d_.completeLogin(*reply.login, reply.loginType.value_or(LoginType::email), [this, alive, g, done](LoginResult r) {
    if (alive.expired()) return;
    if (generation_ == g && !r.success) {
      // The session is used up and the TV is still signed out: say so and offer a new code,
      // polled as before. The completion's own text (a store or parse failure) is for the log.
      logError("TvQrLogin [poll]", "login completion failed: " + r.message);
      // Written straight into s_, without a call to onChanged: start copies it into its loading
      // state and reports both together.
      s_.errorText = d_.tr("failed_please_try_again");
      return start(TvQrRebuildReason::businessError, done);
    }
    if (generation_ == g) {
      TvQrLoginState n = s_;
      n.phase = TvQrLoginPhase::success;
      n.errorText.clear();
      n.loginResult = std::move(r);
      set(std::move(n));
    }
    if (done) done();
  });
}

void TvQrLogin::showPrecheckFail(const TvQrPollResponse& reply, std::function<void()> done) {
  if (!reply.loginType || !reply.loginTypes || reply.loginTypes->empty()) {
    logError("TvQrLogin [poll]", "precheck_fail without login_type / login_types");
    return start(TvQrRebuildReason::invalidResponse, std::move(done));
  }
  // Polling rests here until the user decides; continueWithoutPrecheck takes it up again, or a
  // start replaces the session.
  cancelTimer();
  TvQrLoginState n = s_;
  n.phase = TvQrLoginPhase::precheckFail;
  n.precheck = TvQrPrecheckInfo{reply.email, *reply.loginType, *reply.loginTypes};
  set(std::move(n));
  if (done) done();
}

void TvQrLogin::continueWithoutPrecheck() {
  // The session and its generation stay the same; only later polls change. The flag holds until
  // the next start sets it back to true.
  withPrecheck_ = false;
  cancelTimer();
  TvQrLoginState n = s_;
  n.phase = TvQrLoginPhase::scannedWaiting;
  set(std::move(n));
  startTimer();
  // Polls at once instead of leaving the user to wait for the first tick.
  poll();
}

}  // namespace tavo::ui::account
