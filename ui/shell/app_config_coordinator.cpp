/*
 * Turns one configuration reply into changes across several stores, then picks the page the user
 * has to see. A reply passes through fetchAppConfig, and on code 0 its values go to the routing
 * hook, the configuration store, the UI preferences and the VPN settings. The page choice reads
 * only the stored preferences and the token, so it also works when a request failed. Asynchronous
 * callbacks hold a weak copy of alive_ and stop once the coordinator is gone.
 */
#include "ui/shell/app_config_coordinator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "ui/shell/logger.hpp"

namespace tavo::ui {

// Failures reach cb as nullopt with a text: the state error, "no response" when that is empty, or
// the parser's message. The reply's code is not tested here, so callers must check it.
void AppConfigCoordinator::fetchAppConfig(std::function<void(std::optional<AppConfig>, std::string)> cb) {
  deps_.get([cb](ApiOutcome o) {
    if (!o.response) return cb(std::nullopt, o.stateError.empty() ? "no response" : o.stateError);
    try {
      cb(parseAppConfig(apiResponseToMap(*o.response)), {});
    } catch (const std::exception& e) {
      cb(std::nullopt, e.what());
    }
  });
}

void AppConfigCoordinator::applyRegion(const AppConfig& c) {
  deps_.vpnSettings->setCurrentRegionName(c.currentRegionName);
  deps_.vpnSettings->setCurrentIp(c.currentIp);
}

void AppConfigCoordinator::loadAppConfig(bool force, std::function<void()> done) {
  std::weak_ptr<char> alive = alive_;
  // done runs at once, while navigation waits for the next frame; alive is tested again there
  // because the coordinator may go in between.
  auto finish = [this, alive, done] {
    if (alive.expired()) return;
    deps_.afterNextFrame([this, alive] {
      if (!alive.expired()) navigateAfterConfig();
    });
    if (done) done();
  };
  if (!force && deps_.store->state().loaded) return finish();
  fetchAppConfig([this, alive, finish](std::optional<AppConfig> c, std::string error) {
    if (alive.expired()) return;
    if (!c) {
      logError("[AppConfigCoordinator] loadAppConfig", error);
      // Clearing loaded makes the next unforced call ask again; the banner and region already
      // stored stay.
      if (deps_.store->state().loaded) {
        auto s = deps_.store->state();
        s.loaded = false;
        deps_.store->replace(std::move(s));
      }
      return finish();
    }
    // A missing or non-zero code leaves the stores and loaded untouched, yet the page check still
    // runs.
    if (!c->code || *c->code != 0) return finish();
    try {
      deps_.applyRoutingServer(c->routingPresence, c->routingFeatures);
      auto s = deps_.store->state();
      s.banner = c->banner;
      s.currentRegion = c->currentRegion;
      deps_.store->replace(std::move(s));
      auto& ui = *deps_.uiPrefs;
      ui.setUpgradeDownloadUrl(c->downloadUrl);
      ui.setCanUpgrade(c->canUpgrade);
      ui.setNewestVersion(c->newestVersion);
      ui.setMinimumVersion(c->displayMinimumSupportVersion);
      // Stored inverted: usable false becomes isForbidRegion true.
      ui.setIsForbidRegion(!c->usable);
      ui.setMustUpgrade(c->mustUpgradeApp);
      applyRegion(*c);
      // A fresh copy, so changes made to the store since the first replace survive. loaded turns
      // true last, after the other values are in place.
      auto done = deps_.store->state();
      done.loaded = true;
      deps_.store->replace(std::move(done));
    } catch (const std::exception& e) {
      logError("[AppConfigCoordinator] loadAppConfig", e.what());
      // Values written before the exception stay; only loaded is taken back, so a later unforced
      // call retries.
      auto s = deps_.store->state();
      s.loaded = false;
      deps_.store->replace(std::move(s));
    }
    finish();
  });
}

void AppConfigCoordinator::navigateAfterConfig() {
  if (!deps_.routeContextMounted()) return;
  const auto& ui = deps_.uiPrefs->state();
  const bool hasToken = !deps_.auth->state().token.empty();
  // A forced upgrade wins over a forbidden region, and a user with a token is not sent to the
  // region page.
  if (ui.mustUpgrade) deps_.goLocation("/must_update");
  else if (ui.isForbidRegion && !hasToken) deps_.goLocation("/unavailable_country");
}

// Leaves the banner, loaded and the upgrade preferences alone and does not navigate. done also
// runs after a failure.
void AppConfigCoordinator::refreshCurrentRegionInfo(std::function<void()> done) {
  std::weak_ptr<char> alive = alive_;
  fetchAppConfig([this, alive, done](std::optional<AppConfig> c, std::string error) {
    if (alive.expired()) return;
    if (!c) {
      logError("[AppConfigCoordinator] refreshCurrentRegionInfo", error);
    } else if (c->code && *c->code == 0) {
      try {
        deps_.applyRoutingServer(c->routingPresence, c->routingFeatures);
        auto s = deps_.store->state();
        s.currentRegion = c->currentRegion;
        deps_.store->replace(std::move(s));
        applyRegion(*c);
      } catch (const std::exception& e) {
        logError("[AppConfigCoordinator] refreshCurrentRegionInfo", e.what());
      }
    }
    if (done) done();
  });
}

void AppConfigCoordinator::loadPackageInfo(std::function<void()> done) {
  if (packageInfo_ == PackageInfo::loaded) {
    if (done) done();
    return;
  }
  if (done) packageInfoWaiters_.push_back(std::move(done));
  if (packageInfo_ == PackageInfo::asking) return;
  packageInfo_ = PackageInfo::asking;
  auto finish = [this] {
    packageInfo_ = PackageInfo::loaded;
    // The list is emptied before the waiters run, and the state is already loaded, so a waiter may
    // call loadPackageInfo again.
    for (auto& w : std::exchange(packageInfoWaiters_, {})) w();
  };
  std::weak_ptr<char> alive = alive_;
  deps_.hostText("getClientVersion", [this, alive, finish](std::string version) {
    if (alive.expired()) return;
    deps_.hostText("getClientBuildNumber", [this, alive, finish, version](std::string build) {
      if (alive.expired()) return;
      // Both texts land in one replace, so no observer sees a version without its build number. An
      // empty answer counts as loaded too and is not asked for again.
      auto s = deps_.store->state();
      s.buildNumber = build;
      s.version = version;
      deps_.store->replace(std::move(s));
      finish();
    });
  });
}

void AppConfigCoordinator::openUpgradeTarget(std::function<void()> done) {
  const std::string url = deps_.uiPrefs->state().upgradeDownloadUrl;
  const auto target = upgradeTargetFor(kBuildDistributionChannel, url);
  if (!target) {
    logWarn("[AppConfigCoordinator] no upgrade target for " + toText(kBuildDistributionChannel));
    if (done) done();
    return;
  }
  deps_.launchUrl(*target, [done] {
    if (done) done();
  });
}

void refreshTokenFromCache(const std::string& cacheFile, AuthStore& auth) {
  try {
    // The cache is created when missing; it is never followed through a link.
    const int fd = ::open(cacheFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error(cacheFile + ": " + std::strerror(errno));
    std::string text;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, since close may overwrite errno.
        const int err = errno;
        ::close(fd);
        throw std::runtime_error(cacheFile + ": " + std::strerror(err));
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      // Exactly 1,048,576 bytes still pass; one more is refused.
      if (text.size() > (1u << 20)) {
        ::close(fd);
        throw std::runtime_error(cacheFile + ": too large");
      }
    }
    ::close(fd);
    // An empty file, such as one just created, keeps the current token.
    if (text.empty()) return;
    auth.setAuthToken(tokenFromCache(text));
  } catch (const std::exception& e) {
    logError("[LoginTokenCache] refreshToken error", e.what());
  }
}

}  // namespace tavo::ui
