#pragma once
// Usage events: a persisted queue of pending events sent one by one to the service, with
// growing retry delays. Runs on the UI thread; time, timer and transport are injected so the
// queue runs the same under a virtual clock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/shell/models.hpp"
#include "ui/shell/prefs.hpp"
#include "ui/shell/hooks.hpp"

namespace tavo::ui {

inline constexpr const char* kPendingAnalyseEventsKey = "com.tavo.cc/pendingAnalyseEvents";
inline constexpr std::size_t kAnalyticsQueueCapacity = 1000;
inline constexpr std::int64_t kAnalyticsMaxAgeMs = 604'800'000;
inline constexpr std::size_t kAnalyticsBatchSize = 20;
inline constexpr std::int64_t kAnalyticsFlushDelayMs = 2000;
inline constexpr std::int64_t kNewUserWindowMs = 86'400'000;

struct PendingAnalyseEvent {
  std::string name;
  std::optional<OrderedJson> parameters;  // an object when present
  std::int64_t createdAt = 0;
  std::int64_t nextRetryAt = 0;
  std::int64_t retryCount = 0;
  std::uint64_t localId = 0;  // in-memory identity only, never stored
};

// Retry delay in ms for the given attempt number (retry_count + 1 at the failure).
std::int64_t analyseRetryDelayMs(std::int64_t attempt);

// JSON text of the stored form of one event, and its reader (throws std::runtime_error with
// a readable message on an unusable entry).
std::string encodePendingAnalyseEvent(const PendingAnalyseEvent& e);
PendingAnalyseEvent decodePendingAnalyseEvent(const std::string& text);

class AnalyticsClock {
 public:
  virtual ~AnalyticsClock() = default;
  virtual std::int64_t nowMs() = 0;  // milliseconds since the Unix epoch
};

// One-shot timer: start replaces a pending one.
class AnalyticsTimer {
 public:
  virtual ~AnalyticsTimer() = default;
  virtual void start(std::int64_t delayMs, std::function<void()> fire) = 0;
  virtual void cancel() = 0;
};

// Outcome of one service POST as the queue sees it.
struct AnalyticsPostResult {
  int httpStatus = 0;
  std::optional<std::int64_t> code;
  std::string message;
  std::optional<std::string> failure;  // set when the call failed without a reply
};
struct AnalyticsPostRequest {
  std::string name;
  std::string path;
  OrderedJson body;
  bool passive = false;  // must not start an endpoint selection
};
// Sends once (no retries) and calls done exactly once, possibly later on the UI thread.
using AnalyticsPostSig = void(const AnalyticsPostRequest&, std::function<void(AnalyticsPostResult)> done);
using AnalyticsPost = std::function<AnalyticsPostSig>;

struct AnalyticsDeps {
  Ref<KeyValueStore> prefs;  // null while the preferences are not loaded
  Hook<bool()> signedIn;     // the token of the sign-in state is not empty
  Ref<AnalyticsClock> clock;
  Ref<AnalyticsTimer> timer;
  Hook<AnalyticsPostSig> post;
  DistributionChannel channel = DistributionChannel::macosDmg;
};

class AnalyticsReporter {
 public:
  const AnalyticsDeps& deps() const { return deps_; }
  explicit AnalyticsReporter(AnalyticsDeps deps);
  ~AnalyticsReporter();
  AnalyticsReporter(const AnalyticsReporter&) = delete;
  AnalyticsReporter& operator=(const AnalyticsReporter&) = delete;

  void trackEvent(const std::string& name, const std::optional<OrderedJson>& parameters = {}) noexcept;
  void scheduleAnalyseEventFlush() noexcept;
  void trackInstallAndDailyOpen() noexcept;
  void reportApiCall(const std::string& apiHost, const std::string& apiName,
                     std::int64_t durationMs, bool success) noexcept;
  // Route observer: the name of the route that became visible (none for unnamed routes).
  void trackRouteShown(const std::optional<std::string>& routeName, bool contextKnown) noexcept;
  void reportApiSpeedTest(const std::string& scene, bool vpnConnected, const std::string& network,
                          const OrderedJson& items, std::function<void(AnalyticsPostResult)> done);

  // Runs one flush (also what the timer runs).
  void flushPendingAnalyseEvents() noexcept;

  const std::vector<PendingAnalyseEvent>& queue() const { return queue_; }
  bool loaded() const { return loaded_; }
  bool flushing() const { return flushing_; }

 private:
  void ensureLoaded();
  void loadPendingAnalyseEvents();
  bool dropExpiredAnalyseEvents(bool persist = true);
  void addPendingAnalyseEvent(const std::string& name, const std::optional<OrderedJson>& params);
  void savePendingAnalyseEvents();
  void scheduleFlushTimer(std::int64_t delayMs);
  void scheduleNextFlush(std::int64_t now);
  void startBatch();
  void sendNext();
  void onSent(std::uint64_t id, bool wasRetry, const AnalyticsPostResult& r);
  void logAnalyseEventRetry(const std::string& action, const PendingAnalyseEvent& e,
                            std::optional<std::int64_t> delayMs, const std::string* error);
  PendingAnalyseEvent* find(std::uint64_t id);

  AnalyticsDeps deps_;
  std::vector<PendingAnalyseEvent> queue_;
  bool loaded_ = false;
  bool flushing_ = false;
  std::vector<std::uint64_t> batch_;
  std::size_t batchPos_ = 0;
  std::uint64_t nextId_ = 1;
  std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

std::optional<bool> parseLooseBool(const nlohmann::json& value);
NetworkStatusInfo parseNetworkStatus(const nlohmann::json& map);
std::string networkTypeName(const std::string& interfaceName);

}  // namespace tavo::ui
