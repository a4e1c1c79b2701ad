/*
 * Turns host network reports into the state the screens show, one report at a time.
 * onNetworkStatus queues a report; processNext takes it, raises generation_ and gives runWifiTest
 * a continuation that sets the state, tells the core and moves on to the next report. attempt
 * makes up to two connectivity tries, finishTest records the outcome and completeTest releases the
 * waiting continuations. A failed test also starts a timer that tests again as long as no newer
 * report has been taken up.
 */
#include "ui/shell/network_provider.hpp"

#include "ui/shell/logger.hpp"

namespace tavo::ui {

namespace {
constexpr std::int64_t kWifiFreshMs = 30'000;
constexpr std::int64_t kWifiRetryMs = 2'000;
constexpr std::int64_t kAttemptPauseMs = 300;
}  // namespace

NetworkProvider::NetworkProvider(NetworkProviderDeps deps) : deps_(std::move(deps)) {
  logInfo("[NetworkProvider] initState");
}

NetworkProvider::~NetworkProvider() {
  // Expires the weak pointers held by pending callbacks, so one that still arrives returns before
  // it touches a member.
  alive_.reset();
  deps_.retryTimer->cancel();
  deps_.attemptTimer->cancel();
}

void NetworkProvider::onNetworkStatus(const NetworkStatusInfo& status) {
  queue_.push_back(status);
  if (!processing_) processNext();
}

void NetworkProvider::processNext() {
  if (queue_.empty()) {
    processing_ = false;
    return;
  }
  processing_ = true;
  NetworkStatusInfo next = queue_.front();
  queue_.pop_front();
  const std::int64_t g = ++generation_;
  status_ = next;
  std::weak_ptr<char> alive = alive_;
  runWifiTest(false, g, false, [this, alive, g] {
    if (!alive.lock()) return;
    if (generation_ == g) {
      setStateFromFlag();
      try {
        bool sent = deps_.notifyCoreNetworkChanged();
        if (!sent) deps_.clearConnectionPool();
      } catch (const std::exception& e) {
        logError(std::string("[NetworkMonitor] Error clearing HTTP connection pool: ") + e.what());
      }
      if (status_.status) {
        deps_.scheduleAnalyticsFlush();
        deps_.reloadAppConfig([this, alive, g] {
          // The reload may end after a newer report was taken up, and its side effects then no
          // longer apply.
          if (!alive.lock() || generation_ != g) return;
          try {
            deps_.afterRecoveryReload();
          } catch (const std::exception& e) {
            logError(std::string("[NetworkProvider] _handleRecoverySideEffects error: ") + e.what());
          }
        });
      }
    }
    processNext();
  });
}

void NetworkProvider::runWifiTest(bool recover, std::int64_t g, bool force, std::function<void()> done) {
  if (!needsWifiTest(status_)) {
    deps_.retryTimer->cancel();
    // Zero means no usable result, so the next report that needs a test does not reuse one from
    // before this change.
    lastTestAt_ = 0;
    done();
    return;
  }
  const std::int64_t now = deps_.clock->nowMs();
  // With a test at 100000, a report at 130000 reuses its result and one at 130001 tests again.
  if (!force && lastTestAt_ != 0 && now - lastTestAt_ <= kWifiFreshMs) {
    applyWifiResult(lastResult_, g);
    done();
    return;
  }
  testWaiters_.push_back(std::move(done));
  // Callers that come while a test runs share its outcome.
  if (testPending_) return;
  testPending_ = true;
  attempt(1, g, recover);
}

void NetworkProvider::attempt(int n, std::int64_t g, bool recover) {
  std::weak_ptr<char> alive = alive_;
  auto called = std::make_shared<bool>(false);
  auto onResult = [this, alive, called, n, g, recover](bool ok) {
    // Only the first answer counts, so the onResult(false) below does nothing when
    // testConnectivity answered before it threw.
    if (*called || !alive.lock()) return;
    *called = true;
    if (ok || n >= 2) {
      finishTest(ok, g, recover);
      return;
    }
    deps_.attemptTimer->start(kAttemptPauseMs, [this, alive, g, recover] {
      if (alive.lock()) attempt(2, g, recover);
    });
  };
  try {
    deps_.testConnectivity(onResult);
  } catch (const std::exception& e) {
    logWarn("[NetworkProvider] Wi-Fi connectivity test failed: exception", e.what());
    onResult(false);
  }
}

void NetworkProvider::finishTest(bool ok, std::int64_t g, bool recover) {
  lastResult_ = ok;
  lastTestAt_ = deps_.clock->nowMs();
  applyWifiResult(ok, g);
  if (ok) {
    deps_.retryTimer->cancel();
    if (recover) {
      std::weak_ptr<char> alive = alive_;
      // The waiters, and with them the state change, are held back until the configuration is
      // reloaded.
      deps_.reloadAppConfig([this, alive] {
        if (alive.lock()) completeTest();
      });
      return;
    }
  } else {
    scheduleWifiRetry(g);
  }
  completeTest();
}

void NetworkProvider::completeTest() {
  testPending_ = false;
  // A waiter may start another test and add to testWaiters_, so the list is emptied and the
  // pending flag cleared before any waiter runs.
  auto waiters = std::move(testWaiters_);
  testWaiters_.clear();
  for (auto& w : waiters) w();
}

void NetworkProvider::applyWifiResult(bool ok, std::int64_t g) {
  // A retry begun under generation 4 that ends under 5 leaves status_ alone.
  if (generation_ != g) return;
  status_.status = ok;
  status_.unsatisfiedReason = ok ? std::string() : std::string("wifi_connectivity_failed");
}

void NetworkProvider::scheduleWifiRetry(std::int64_t g) {
  deps_.retryTimer->cancel();
  std::weak_ptr<char> alive = alive_;
  deps_.retryTimer->start(kWifiRetryMs, [this, alive, g] {
    if (!alive.lock() || generation_ != g) return;
    runWifiTest(true, generation_, true, [this, alive] {
      if (alive.lock()) setStateFromFlag();
    });
  });
}

}  // namespace tavo::ui
