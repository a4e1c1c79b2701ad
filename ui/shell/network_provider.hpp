#pragma once
// Network state shown by the screens: host status reports processed one after another, a
// Wi-Fi connectivity check with retries, and a generation counter that keeps results of an
// older report from changing the status.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ui/shell/analytics.hpp"
#include "ui/shell/app_config.hpp"
#include "ui/shell/models.hpp"
#include "ui/shell/hooks.hpp"

namespace tavo::ui {

struct NetworkProviderDeps {
  Ref<AnalyticsClock> clock;
  Ref<AnalyticsTimer> retryTimer;    // the 2-second Wi-Fi retry
  Ref<AnalyticsTimer> attemptTimer;  // the pause between two connectivity attempts
  // One connectivity attempt; done(true) when the network reaches the service.
  Hook<void(std::function<void(bool)> done)> testConnectivity;
  Hook<bool()> notifyCoreNetworkChanged;  // false: nothing could be sent
  Hook<void()> clearConnectionPool;
  Hook<void()> scheduleAnalyticsFlush;
  Hook<void(std::function<void()> done)> reloadAppConfig;  // forced load
  // After a recovery reload: leaves "/must_update" for "/home" when no update is required.
  Hook<void()> afterRecoveryReload;
};

class NetworkProvider {
 public:
  const NetworkProviderDeps& deps() const { return deps_; }
  explicit NetworkProvider(NetworkProviderDeps deps);
  ~NetworkProvider();
  NetworkProvider(const NetworkProvider&) = delete;
  NetworkProvider& operator=(const NetworkProvider&) = delete;

  void onNetworkStatus(const NetworkStatusInfo& status);

  NetworkStatus state() const { return state_; }
  const NetworkStatusInfo& status() const { return status_; }
  std::int64_t generation() const { return generation_; }
  void setState(NetworkStatus s) { state_ = s; }

 private:
  void processNext();
  void runWifiTest(bool recover, std::int64_t g, bool force, std::function<void()> done);
  void attempt(int n, std::int64_t g, bool recover);
  void finishTest(bool ok, std::int64_t g, bool recover);
  void completeTest();
  void applyWifiResult(bool ok, std::int64_t g);
  void scheduleWifiRetry(std::int64_t g);
  void setStateFromFlag() { state_ = status_.status ? NetworkStatus::connected : NetworkStatus::noConnection; }

  NetworkProviderDeps deps_;
  NetworkStatus state_ = NetworkStatus::notAuthorized;
  NetworkStatusInfo status_;
  std::int64_t generation_ = 0;
  bool lastResult_ = true;
  std::int64_t lastTestAt_ = 0;
  bool testPending_ = false;
  std::vector<std::function<void()>> testWaiters_;
  std::deque<NetworkStatusInfo> queue_;
  bool processing_ = false;
  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

}  // namespace tavo::ui
