#pragma once
// The wipe behind "Clear all info": the ten operations over the real stores, the login token
// cache, the core and the host, in the order they start. Each operation ends once, with an
// error text when it did not do its part; `DebugToolsActions::clearAllLocalData` runs them and
// closes the application only when none failed.
//
// The host wrappers for the learned application list, the network lock, the learn mode and the
// VPN configuration log a refusal and end normally (a host may have nothing to remove); the
// local stores, the token cache, the secure store, the core's reset and history clearing and
// the host's log deletion count as failed when they did not happen.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavo::ui {
class KeyValueStore;
class AuthStore;
class UiPrefsStore;
class VpnSettingsStore;
class NativeGateway;
class SecureStore;
}  // namespace tavo::ui

namespace tavo::ui::diagnostics {

using WipeDone = std::function<void(std::optional<std::string> error)>;
using WipeStep = std::pair<std::string, std::function<void(WipeDone)>>;

class StorageMaintenanceService;

struct LocalWipeTargets {
  // The preferences store, null while it has not been opened (its keys are then not touched).
  KeyValueStore* prefs = nullptr;
  // The in-memory stores that go back to their defaults.
  AuthStore* auth = nullptr;
  VpnSettingsStore* vpnSettings = nullptr;
  UiPrefsStore* uiPrefs = nullptr;
  // The login token cache file ("login.cache" under the host's directory).
  std::string loginTokenCachePath;
  NativeGateway* gateway = nullptr;
  // The domain core's reset to defaults and clearing of the connection history: an error
  // text when the core did not take it.
  std::function<void(WipeDone)> coreResetToDefaults;
  std::function<void(WipeDone)> clearConnectionHistory;
  // The secure credentials store (every entry of the application's schema is deleted).
  SecureStore* secure = nullptr;
  // The storage maintenance service that resets the in-memory stores, read when the wipe gets
  // to that step; without one the stores and the core's reset above are used directly.
  std::function<std::shared_ptr<StorageMaintenanceService>()> storageMaintenance;
};

// The ten operations, in their starting order.
std::vector<WipeStep> localWipeSteps(const LocalWipeTargets& t);

// The in-memory side of the wipe, one after the other: the core's reset to defaults, then the
// auth, VPN-settings and UI-preference states at their defaults. The preference keys are
// removed once, by the wipe's first operation, and the states are not refilled from the old
// snapshot: the core publishes its new state after the reset. The states are reset even when
// the core refused; the core's error is the result.
void resetLocalStores(const LocalWipeTargets& t, WipeDone done);

// The storage maintenance service: the reset of the in-memory stores over the auth, VPN-settings
// and UI-preference stores and the core's reset to defaults of its targets.
class StorageMaintenanceService {
 public:
  explicit StorageMaintenanceService(LocalWipeTargets t) : t_(std::move(t)) {}
  void resetLocalStores(WipeDone done) const { diagnostics::resetLocalStores(t_, std::move(done)); }

 private:
  LocalWipeTargets t_;
};

}  // namespace tavo::ui::diagnostics
