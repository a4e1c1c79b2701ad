/*
 * Turns VPN actions into commands of TavoVpn and turns the core's results into the answer the
 * caller needs: a selection result, a bool, an error text or a service response. Results come back
 * in callbacks, many of which capture this object, so it must outlive its pending commands.
 * Loading tunnel data and connecting with the permission retry chain several such callbacks. The
 * connect-attempt methods tell analytics how a user attempt began and ended, and the current
 * attempt is the state kept between calls.
 */
#include "ui/bridges/vpn_actions.hpp"

#include <array>
#include <cstdint>

#include "lib/encoding/hex.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui::bridges {

// Eight random bytes become 16 characters, and a byte 0x0a still gives two, "0a". The engine is
// seeded on the first call and shared by later ones without a lock, so call this from one thread.
std::string newAttemptId() {
  static std::mt19937_64 rng{std::random_device{}()};
  std::array<std::uint8_t, 8> bytes;
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() & 0xFF);
  return tavo::encoding::hex_encode(bytes);
}

// The connect wrappers below fill in the lane, and only connectApp passes an application id. An
// outcome other than done, cancelled included, reaches the caller as failed.
void VpnActions::selectAndConnect(const std::string& code, OptimizeNodeSelectionScope lane, const std::string& name,
                                  VpnCommandSource source, const std::string& appId, SelectDone done) {
  TavoVpn::SelectRequest r;
  r.source = source;
  r.lane = lane;
  r.appId = appId;
  r.code = code;
  r.name = name;
  vpn_.sendSelect(r, [done](VpnCommandResult res) {
    if (done) done(res.outcome == VpnOutcome::done ? RegionSelectResult::selected : RegionSelectResult::failed);
  });
}

void VpnActions::connectGlobal(const std::string& code, const std::string& name, SelectDone done, VpnCommandSource s) {
  selectAndConnect(code, OptimizeNodeSelectionScope::global, name, s, "", std::move(done));
}
void VpnActions::connectLocal(const std::string& code, const std::string& name, SelectDone done) {
  selectAndConnect(code, OptimizeNodeSelectionScope::local, name, VpnCommandSource::homeB, "", std::move(done));
}
void VpnActions::connectForeign(const std::string& code, const std::string& name, SelectDone done, VpnCommandSource s) {
  selectAndConnect(code, OptimizeNodeSelectionScope::foreign, name, s, "", std::move(done));
}
void VpnActions::connectApp(const std::string& appId, const std::string& code, const std::string& name, SelectDone done,
                            VpnCommandSource s) {
  selectAndConnect(code, OptimizeNodeSelectionScope::app, name, s, appId, std::move(done));
}

// The caller learns only whether the switch was done; a cancelled or unavailable command reads as
// false, like a failed one.
void VpnActions::switchMode(const TavoVpn::SwitchModeRequest& r, std::function<void(bool)> done) {
  vpn_.sendSwitchMode(r, [done](VpnCommandResult res) {
    if (done) done(res.outcome == VpnOutcome::done);
  });
}

void VpnActions::disconnect(const TavoVpn::DisconnectRequest& r, std::function<void(std::optional<std::string>)> done) {
  // Copied out because the callback can run after the caller's request object is gone.
  const VpnStopReason reason = r.reason;
  vpn_.sendDisconnect(r, [done, reason](VpnCommandResult res) {
    std::optional<std::string> error;
    if (res.outcome != VpnOutcome::done) {
      // A failure with request id 12 and reason user gives "VpnDisconnectFailed(user)". The same
      // failure with id 0 leaves error empty, so the caller goes on as after a success and only
      // the log tells the difference.
      if (res.requestId != 0) {
        error = "VpnDisconnectFailed(" + valueName(reason) + ")";
      } else {
        logError("[VpnActions] disconnect(" + valueName(reason) +
                 ") not accepted: vpn domain unavailable, continuing");
      }
    }
    if (done) done(error);
  });
}

// Passes on the whole result, for a caller that has to tell the outcomes apart itself.
void VpnActions::disconnectVia(const TavoVpn::DisconnectRequest& r, TavoVpn::Done done) {
  vpn_.sendDisconnect(r, std::move(done));
}

void VpnActions::refreshAutoNode() { vpn_.refreshVpn(VpnRefresh::autoNode, false, nullptr); }

void VpnActions::refreshNodeRegions(TavoVpn::Done done) {
  vpn_.refreshVpn(VpnRefresh::nodeRegions, false, std::move(done));
}

ApiResponse vpnOutcomeToResponse(const VpnCommandResult& r, const std::string& name,
                                 const std::function<std::string(const std::string&)>& translate) {
  // Without a translator the key itself becomes the text.
  const auto tr = [&](const std::string& key) { return translate ? translate(key) : key; };
  ApiResponse out;
  out.id = static_cast<std::int64_t>(r.requestId);
  out.name = name;
  // Done gives 0 whatever code came with it. A failure with code 0 becomes 500, since 0 would read
  // as success; 42 stays 42; -1 matches no branch and leaves the code unset.
  if (r.outcome == VpnOutcome::done) out.code = 0;
  else if (r.code == 0) out.code = 500;
  else if (r.code != -1) out.code = r.code;
  // The test is whether a code is present, not its value: done gives 0, a failure with code 0
  // gives 500, and an unset code gives 200.
  out.httpStatus = out.code ? static_cast<int>(*out.code) : 200;
  // The core's own text wins over its key. The general text needs a failure with code 0, so a
  // failure with code 42 and neither text nor key leaves the message unset.
  if (!r.message.empty()) out.message = r.message;
  else if (!r.messageKey.empty()) out.message = tr(r.messageKey);
  else if (r.outcome != VpnOutcome::done && r.code == 0) out.message = tr("notice_failed_please_try_again");
  return out;
}

namespace {
// Adapts a response callback to TavoVpn::Done. The name and the translator are copied into the
// lambda because it can run after the references passed here have ended.
TavoVpn::Done answer(const std::string& name, const std::function<std::string(const std::string&)>& translate,
                     VpnActions::ResponseDone done) {
  return [name, translate, done = std::move(done)](VpnCommandResult r) {
    if (done) done(vpnOutcomeToResponse(r, name, translate));
  };
}
}  // namespace

void VpnActions::clearApps(ResponseDone done) { vpn_.sendClearApps(answer("clearApps", deps_.translate, std::move(done))); }
void VpnActions::addApp(const std::string& app, ResponseDone done) {
  vpn_.sendAddApp(app, answer("addApp", deps_.translate, std::move(done)));
}
// The block flag picks both the operation and the response's name, so the two must change
// together.
void VpnActions::blockOrDeleteApp(const std::string& app, bool block, ResponseDone done) {
  vpn_.sendRemoveApp(app, block, answer(block ? "blockApp" : "deleteApp", deps_.translate, std::move(done)));
}
void VpnActions::unblockApp(const std::string& app, ResponseDone done) {
  vpn_.sendUnblockApp(app, answer("unblockApp", deps_.translate, std::move(done)));
}
void VpnActions::batchAutoApps(const std::vector<std::string>& apps, ResponseDone done) {
  vpn_.sendBatchAutoApps(apps, answer("batchAutoApps", deps_.translate, std::move(done)));
}
void VpnActions::batchDeleteApps(const std::vector<std::string>& apps, ResponseDone done) {
  vpn_.sendBatchDeleteApps(apps, answer("batchDeleteApps", deps_.translate, std::move(done)));
}
void VpnActions::setAppPrefs(bool discovery, ResponseDone done) {
  vpn_.sendSetAppPrefs(discovery, answer("setAppPrefs", deps_.translate, std::move(done)));
}

// Request id 0 counts as no error, as in disconnect. initTunnelData therefore goes on to its load
// even when its first command never reached the core.
std::optional<std::string> VpnActions::requireAccepted(const VpnCommandResult& r, const std::string& label) {
  if (r.requestId == 0 || r.outcome == VpnOutcome::done) return std::nullopt;
  return "VpnTunnelDataFailed(" + label + ")";
}

// The network-lock flag is asked for and stored first, and the refresh is sent only from that
// answer, so the flag is up to date by then. An isNetworkLock that never answered would hold back
// the refresh and done.
void VpnActions::loadTunnelData(std::function<void(std::optional<std::string>)> done) {
  auto refresh = [this, done] {
    vpn_.refreshVpn(VpnRefresh::tunnelData, false, [done](VpnCommandResult r) {
      if (done) done(requireAccepted(r, "loadTunnelData"));
    });
  };
  deps_.isNetworkLock([this, refresh](bool locked) {
    deps_.setNetworkLockChecked(locked);
    refresh();
  });
}

// Runs two commands in a row. An error of the first is logged and ends the sequence without
// loading; otherwise the load's result decides. Either way done is called once.
void VpnActions::initTunnelData(std::function<void(std::optional<std::string>)> done) {
  vpn_.refreshVpn(VpnRefresh::initTunnelData, false, [this, done](VpnCommandResult r) {
    if (auto e = requireAccepted(r, "initTunnelStatus")) {
      logError("[VpnConnectionCoordinator] initTunnelData", *e);
      if (done) done(e);
      return;
    }
    loadTunnelData([done](std::optional<std::string> e) {
      if (e) logError("[VpnConnectionCoordinator] initTunnelData", *e);
      if (done) done(e);
    });
  });
}

// The result is dropped, so a failed refresh doesn't stop the sequence. The step calls done
// without checking it, so it must not be empty.
VpnActions::Step VpnActions::nodeRegionsStep() {
  return [this](std::function<void()> done) { refreshNodeRegions([done](VpnCommandResult) { done(); }); };
}

VpnActions::Step VpnActions::tunnelDataStep(std::string tag) {
  // The step holds its own tag because it runs later and may run more than once.
  return [this, tag = std::move(tag)](std::function<void()> done) {
    loadTunnelData([tag, done](std::optional<std::string> error) {
      if (error) logError(tag + " loadTunnelData", *error);
      done();
    });
  };
}

void VpnActions::preloadVpnInfo() { vpn_.sendPreloadInfo(nullptr); }

void VpnActions::applyRoutingServer(VpnRoutingPresence presence, const RoutingFeatures& f) {
  vpn_.sendRoutingApplyServer(presence, f, nullptr);
}

void VpnActions::syncChangedVpnRules() { vpn_.sendSyncChangedVpnRules(nullptr); }

void VpnActions::startVpnWithPermissionRetry(const TavoVpn::ConnectRequest& r, TavoVpn::Done done) {
  vpn_.sendConnect(r, [this, r, done](VpnCommandResult first) {
    // Only a permission refusal with the first flag set goes on to the prompt; any other result,
    // success included, goes straight to the caller.
    if (first.phase != VpnConnectPhase::permissionDenied || !r.flags[0]) {
      if (done) done(std::move(first));
      return;
    }
    // The answer comes from the prompt, or "unavailable" with no listener or after 180 s;
    // only the first of these counts.
    auto settled = std::make_shared<bool>(false);
    // True when this answer was the one taken.
    auto answer = [this, r, done, first, settled](UiVpnConfigPromptResult a) -> bool {
      // The prompt and the timer share this flag. If the user confirms after 60 s, the timer finds
      // it set at 180 s and changes nothing.
      if (*settled) return false;
      *settled = true;
      if (a == UiVpnConfigPromptResult::confirmed) {
        // Again through the retry, so that a second refusal prompts again.
        if (deps_.snapshot().connect.status == ConnectStatus::disconnected) {
          // The new call has its own flag and its own wait. It takes over done, which is called
          // once, at the end of the chain.
          startVpnWithPermissionRetry(r, done);
          return true;
        }
        // The connection state changed while the prompt was open, so no second connect is sent.
        // The result is cancelled instead of the first refusal, so shouldShowConnectFailure stays
        // false and the attempt is reported as cancelled.
        VpnCommandResult c;
        c.requestId = first.requestId;
        c.outcome = VpnOutcome::cancelled;
        c.detail = "cancelled: permission retry";
        c.phase = VpnConnectPhase::none;
        if (done) done(std::move(c));
        return true;
      }
      // Only a user's refusal shows the tip, not a timeout or a missing listener. In these cases
      // the caller gets the first result, still with phase permissionDenied.
      if (a == UiVpnConfigPromptResult::cancelled) deps_.showTip("vpn_config_tip_cancel");
      if (done) done(first);
      return true;
    };
    // Nobody to show the prompt: unavailable at once, without waiting.
    if (!deps_.requestPermission(answer)) {
      answer(UiVpnConfigPromptResult::unavailable);
      return;
    }
    // The timer is not stopped when the user answers; the settled flag makes its late call do
    // nothing.
    deps_.after(kPermissionWaitMs, [answer] { answer(UiVpnConfigPromptResult::unavailable); });
  });
}

std::shared_ptr<ConnectAttempt> VpnActions::startConnectAttempt(const std::string& abTest, const std::string& clientValue) {
  // Replaces the current attempt. Whoever still holds the earlier one can finish it later, and it
  // is reported under its own id.
  current_ = std::make_shared<ConnectAttempt>(ConnectAttempt{newAttemptId(), abTest, false});
  deps_.track("user_connect_vpn_mode",
              {{"client_value", clientValue}, {"a_b_test", abTest}, {"attempt_id", current_->attemptId}});
  return current_;
}

void VpnActions::reportConnectAttempt(ConnectAttempt& a, const std::string& clientValue,
                                      const std::optional<std::string>& stage) {
  // The flag is set before tracking, so a second finish or fail of the same attempt sends nothing.
  if (a.reported) return;
  a.reported = true;
  OrderedJson p = {{"client_value", clientValue}, {"a_b_test", a.abTest}, {"attempt_id", a.attemptId}};
  // An absent stage leaves the field out, but an empty text is still sent: a cancelled result
  // without detail reports stage "".
  if (stage) p["stage"] = *stage;
  deps_.track("user_connect_vpn_result", p);
}

void VpnActions::finishConnectAttempt(ConnectAttempt& a, const VpnCommandResult& r) {
  switch (r.outcome) {
    case VpnOutcome::done: return reportConnectAttempt(a, "success", std::nullopt);
    case VpnOutcome::cancelled: return reportConnectAttempt(a, "cancelled", r.detail);
    case VpnOutcome::unavailable:
      // Unavailable without a detail gets a fixed stage text; with one it is reported like any
      // other failure.
      if (r.detail.empty()) return reportConnectAttempt(a, "failure", std::string("user unavailable"));
      [[fallthrough]];
    default: return reportConnectAttempt(a, "failure", r.detail);
  }
}

void VpnActions::failConnectAttempt(ConnectAttempt& a, const std::string& errorType) {
  reportConnectAttempt(a, "failure", "exception: " + errorType);
}

std::string VpnActions::failureStage(const VpnCommandResult& r) {
  if (r.outcome == VpnOutcome::done || r.outcome == VpnOutcome::cancelled) return {};
  // These limits are the highest codes App has names for, and must grow with the enumerations.
  const bool unlistedOutcome = r.wireOutcome < 0 || r.wireOutcome > 6;
  const bool unlistedPhase = r.wirePhase < 0 || r.wirePhase > 4;
  if (!unlistedOutcome && !unlistedPhase) return {};
  std::string out = r.detail;
  // Joins the parts with ", ": detail "dial" with outcome 9 gives "dial, outcome 9", and without a
  // detail just "outcome 9".
  auto add = [&out](const std::string& part) { out += (out.empty() ? "" : ", ") + part; };
  if (unlistedOutcome) add("outcome " + std::to_string(r.wireOutcome));
  if (unlistedPhase) add("phase " + std::to_string(r.wirePhase));
  return out;
}

// A result the core marked as handled gets no failure notice, nor does a cancelled one.
bool VpnActions::shouldShowConnectFailure(const VpnCommandResult& r) {
  if (r.outcome == VpnOutcome::done || r.outcome == VpnOutcome::cancelled) return false;
  return !r.handled;
}

}  // namespace tavo::ui::bridges
