#pragma once
// ProfileController: sign-out, the session clearing it shares with account deletion, and the
// clean-up after a confirmed deletion. A sign-out always ends with nothing of the old account
// left (token, token cache, user id, e-mail, net token, VLESS user ids, per-app state,
// connection history) and on "/login", even when the service, the core or the tunnel fails;
// each failed step is logged and the next one runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/account/session_store.hpp"
#include "ui/shell/api_client.hpp"
#include "ui/shell/hooks.hpp"
#include "ui/shell/loading_overlay.hpp"
#include "ui/shell/models.hpp"
#include "ui/shell/stores.hpp"

namespace tavo::ui::account {

using ServiceReply = std::function<void(std::optional<ApiResponse>, std::string error)>;

struct ProfileDeps {
  Ref<AuthStore> auth;
  Ref<SessionStore> session;
  Ref<LoadingOverlay> overlay;
  Hook<void(const std::string& token)> setTokenCache;
  // POST "logout" on "/api/user/auth/logout", no body. Issued at once, so it carries the token
  // the session still holds.
  Hook<void(ServiceReply)> logout;
  // POST "confirmAccountDeletion" {"deletion_token"}.
  Hook<void(const std::string& deletionToken, ServiceReply)> confirmAccountDeletion;
  Hook<void()> invalidateInvite;
  Hook<void()> syncMode;  // the core's mode state reset; not awaited
  // The tunnel stopped by the system for reason; error when the core took the stop and it
  // failed (a stop the core never took is logged there and counts as done).
  Hook<void(VpnStopReason, std::function<void(std::optional<std::string> error)>)> stopTunnel;
  Hook<void()> refreshTray;  // the breathing icon stopped and the menu rebuilt
  Hook<void(std::function<void()>)> clearSkeinsLocal;
  Hook<void(std::function<void()>)> clearConnectionHistory;
  Hook<void()> setHomeUiFlagOff;
  Hook<void(const std::string& location)> goLocation;
  Hook<void()> publish;  // a fresh profile state for the watching screens
};

class ProfileController {
 public:
  explicit ProfileController(ProfileDeps deps) : d_(std::move(deps)) {}

  // mounted: whether the screen that asked is still shown at the end (none: always).
  void signOut(std::function<bool()> mounted, std::function<void()> done = {});
  // The service logout and the session clearing; done gets true when the service answered
  // code 0. Never fails. A reply that arrives after another account signed in leaves that
  // account's session alone.
  void logout(std::function<void(bool)> done = {});
  // The session clearing without the service: token, token cache, invitation state, account
  // fields, the core's mode state.
  void clearSessionState();
  // Sends the deletion's confirmation; after code 0 the session is cleared, the tunnel
  // stopped, the tray rebuilt and the core's per-app state and history cleared. done gets the
  // reply (or the request's error).
  void deleteAccountCleanup(const std::string& deletionToken, ServiceReply done);

  bool signingOut() const { return signingOut_; }

 private:
  void runClearSteps(std::function<void()> then);
  ProfileDeps d_;
  bool signingOut_ = false;
  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

}  // namespace tavo::ui::account
