/*
 * Builds the named wipe operations and resets the in-memory stores. Building the list runs
 * nothing: each step is a closure that reports through its WipeDone, with nullopt for success and
 * a text for failure. The steps hold bare pointers from the targets, so those objects must live
 * until the last step has ended.
 */
#include "ui/diagnostics/local_wipe.hpp"

#include <memory>

#include "ui/account/login_completion.hpp"
#include "ui/bridges/native_gateway.hpp"
#include "ui/shell/prefs.hpp"
#include "ui/shell/stores.hpp"

namespace tavo::ui::diagnostics {

namespace {

std::optional<std::string> removePreferences(KeyValueStore* prefs) {
  if (!prefs) return std::nullopt;  // never opened: nothing stored through it
  if (!prefs->removeAll()) return std::string("a preference key could not be removed");
  return std::nullopt;
}

// A host call whose refusal is logged by its wrapper and does not fail the wipe.
std::function<void(WipeDone)> hostCall(NativeGateway* gw, std::function<void(NativeGateway&, std::function<void(bool)>)> call) {
  return [gw, call](WipeDone done) {
    // A missing gateway is the one error reported here; the host's own answer is dropped below.
    if (!gw) return done(std::string("no host channel"));
    call(*gw, [done](bool) { done(std::nullopt); });
  };
}

}  // namespace

void resetLocalStores(const LocalWipeTargets& t, WipeDone done) {
  // The targets are captured by value, because the core may answer after this function has
  // returned and the caller's t is gone. This also lets the maintenance service be released before
  // the answer comes.
  auto afterCore = [t, done](std::optional<std::string> coreError) {
    std::optional<std::string> error;
    if (coreError) error = "reset to defaults: " + *coreError;
    if (t.auth) t.auth->replace(AuthState{});
    if (t.vpnSettings) t.vpnSettings->replace(VpnSettingsState{});
    if (t.uiPrefs) t.uiPrefs->replace(UiPrefsState{});
    done(std::move(error));
  };
  // The continuation still runs without a core, so the stores are reset and the result reads
  // "reset to defaults: no domain core".
  if (!t.coreResetToDefaults) return afterCore(std::string("no domain core"));
  t.coreResetToDefaults(afterCore);
}

std::vector<WipeStep> localWipeSteps(const LocalWipeTargets& t) {
  NativeGateway* gw = t.gateway;
  std::vector<WipeStep> steps;
  steps.emplace_back("preferences", [t](WipeDone done) { done(removePreferences(t.prefs)); });
  steps.emplace_back("resetLocalStores", [t](WipeDone done) {
    // An unset provider falls back to the direct reset, while a provider that returns null is a
    // failure of this step.
    if (!t.storageMaintenance) return resetLocalStores(t, std::move(done));
    auto service = t.storageMaintenance();
    if (!service) return done(std::string("no storage maintenance service"));
    service->resetLocalStores(std::move(done));
  });
  steps.emplace_back("login token cache", [path = t.loginTokenCachePath](WipeDone done) {
    if (!account::setLoginTokenCache(path, "")) return done(std::string("the cache file could not be written"));
    done(std::nullopt);
  });
  steps.emplace_back("network log", [gw](WipeDone done) {
    if (!gw) return done(std::string("no host channel"));
    gw->deleteNetworkLog([done](bool deleted) {
      if (!deleted) return done(std::string("the host did not delete the network log"));
      done(std::nullopt);
    });
  });
  steps.emplace_back("setAppsLearnList", hostCall(gw, [](NativeGateway& g, auto d) { g.setAppsLearnList({}, d); }));
  steps.emplace_back("clearConnectionHistory", [f = t.clearConnectionHistory](WipeDone done) {
    if (!f) return done(std::string("no domain core"));
    f(std::move(done));
  });
  steps.emplace_back("setNetworkLock", hostCall(gw, [](NativeGateway& g, auto d) { g.setNetworkLock(false, d); }));
  steps.emplace_back("setAppLearnMode", hostCall(gw, [](NativeGateway& g, auto d) { g.setAppLearnMode("active", d); }));
  steps.emplace_back("removeVpnConfig", hostCall(gw, [](NativeGateway& g, auto d) { g.removeVpnConfig(d); }));
  steps.emplace_back("secure store", [secure = t.secure](WipeDone done) {
    if (!secure) return done(std::string("no secure store"));
    if (!secure->deleteAll()) return done(std::string("the secure store could not be cleared"));
    done(std::nullopt);
  });
  return steps;
}

}  // namespace tavo::ui::diagnostics
