/*
 * Queues usage events in memory and in the preferences, then posts them one at a time. trackEvent
 * adds common parameters, stores the event and restarts a short timer; the timer runs a flush,
 * which picks a batch of due events. Each reply reaches onSent, which either removes the event and
 * sends the next, or delays it and ends the flush. flushing_ stays set between posts, so a second
 * flush cannot start beside the first. Saving replaces the whole stored list, so stored events
 * must be loaded before the queue changes. The helpers at the end read loosely typed JSON.
 */
#include "ui/shell/analytics.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

#include "ui/shell/logger.hpp"

namespace tavo::ui {

namespace {
// Prefix of the preference keys below; with another value, the stored install and daily-open marks
// would no longer be found.
const std::string kP = "com.tavo.cc/";

std::string trim(std::string s) {
  // The unsigned char parameter matters: std::isspace is undefined for negative char values, which
  // UTF-8 bytes can be.
  auto sp = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && sp(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && sp(s[i])) ++i;
  return s.substr(i);
}

// Compares calendar days in the local time zone, not 24-hour spans: 23:59 and 00:01 two minutes
// later are different days. A failed conversion counts as different days.
bool sameLocalDay(std::int64_t aMs, std::int64_t bMs) {
  std::time_t a = static_cast<std::time_t>(aMs / 1000), b = static_cast<std::time_t>(bMs / 1000);
  std::tm ta{}, tb{};
  if (!localtime_r(&a, &ta) || !localtime_r(&b, &tb)) return false;
  return ta.tm_year == tb.tm_year && ta.tm_mon == tb.tm_mon && ta.tm_mday == tb.tm_mday;
}
}  // namespace

// The steps are 10 s, 30 s, 1 min, 5 min and 15 min, then 30 min for the sixth and every later
// attempt.
std::int64_t analyseRetryDelayMs(std::int64_t attempt) {
  if (attempt <= 1) return 10'000;
  if (attempt == 2) return 30'000;
  if (attempt == 3) return 60'000;
  if (attempt == 4) return 300'000;
  if (attempt == 5) return 900'000;
  return 1'800'000;
}

// The keys written here are the ones decodePendingAnalyseEvent looks up, so both must change
// together or events stored earlier are dropped at load. Absent parameters are written as null,
// which the reader turns back into absent.
std::string encodePendingAnalyseEvent(const PendingAnalyseEvent& e) {
  OrderedJson j = OrderedJson::object();
  j["name"] = e.name;
  j["parameters"] = e.parameters ? *e.parameters : OrderedJson(nullptr);
  j["created_at"] = e.createdAt;
  j["next_retry_at"] = e.nextRetryAt;
  j["retry_count"] = e.retryCount;
  return j.dump();
}

PendingAnalyseEvent decodePendingAnalyseEvent(const std::string& text) {
  // With exceptions switched off, bad JSON yields a discarded value, which the next check turns
  // into the documented error type.
  OrderedJson j = OrderedJson::parse(text, nullptr, false);
  if (j.is_discarded()) throw std::runtime_error("FormatException: not a JSON text");
  if (!j.is_object()) throw std::runtime_error("FormatException: not a JSON object");
  auto requireInt = [&](const char* key) -> std::int64_t {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer())
      throw std::runtime_error(std::string("missing or invalid \"") + key + "\"");
    return it->get<std::int64_t>();
  };
  PendingAnalyseEvent e;
  auto name = j.find("name");
  if (name == j.end() || !name->is_string()) throw std::runtime_error("missing or invalid \"name\"");
  e.name = name->get<std::string>();
  e.createdAt = requireInt("created_at");
  e.nextRetryAt = requireInt("next_retry_at");
  // A missing or null count stays 0 and a negative one is raised to 0, so -3 is read as an event
  // that has not been tried yet.
  if (auto rc = j.find("retry_count"); rc != j.end() && !rc->is_null()) {
    if (!rc->is_number_integer()) throw std::runtime_error("invalid \"retry_count\"");
    e.retryCount = std::max<std::int64_t>(0, rc->get<std::int64_t>());
  }
  if (auto p = j.find("parameters"); p != j.end() && !p->is_null()) {
    if (!p->is_object()) throw std::runtime_error("invalid \"parameters\"");
    e.parameters = *p;
  }
  return e;
}

AnalyticsReporter::AnalyticsReporter(AnalyticsDeps deps) : deps_(std::move(deps)) {}

AnalyticsReporter::~AnalyticsReporter() {
  // Releasing the token first makes timer and post callbacks that arrive later return before they
  // touch this object.
  alive_.reset();
  deps_.timer->cancel();
}

// The pointer refers into queue_ and is valid only until the queue is changed, so code that waits
// for a reply keeps the id and looks the event up again.
PendingAnalyseEvent* AnalyticsReporter::find(std::uint64_t id) {
  for (auto& e : queue_)
    if (e.localId == id) return &e;
  return nullptr;
}

// Must run before anything is added or saved: a save from an unloaded queue would overwrite the
// events stored by an earlier run.
void AnalyticsReporter::ensureLoaded() {
  if (!loaded_) loadPendingAnalyseEvents();
}

void AnalyticsReporter::loadPendingAnalyseEvents() {
  StringList stored = deps_.prefs->readOr<StringList>(kPendingAnalyseEventsKey, {});
  queue_.clear();
  bool changed = false;
  for (const auto& text : stored) {
    try {
      PendingAnalyseEvent e = decodePendingAnalyseEvent(text);
      // Stored events carry no id, so each gets a fresh one from the counter that new events also
      // use.
      e.localId = nextId_++;
      queue_.push_back(std::move(e));
    } catch (const std::exception& ex) {
      logWarn("Drop invalid pending analyse event: ", ex.what());
      // A dropped entry is still in the stored list, so the list has to be written again.
      changed = true;
    }
  }
  loaded_ = true;
  // The expiry check stands first so that it runs even when changed is already true. It is told
  // not to save, which leaves a single write for both kinds of removal.
  if (dropExpiredAnalyseEvents(false) || changed) savePendingAnalyseEvents();
}

bool AnalyticsReporter::dropExpiredAnalyseEvents(bool persist) {
  // An event exactly at the maximum age is kept; one a millisecond older goes. Age counts from
  // creation, so retries don't prolong an event's life.
  const std::int64_t cutoff = deps_.clock->nowMs() - kAnalyticsMaxAgeMs;
  auto before = queue_.size();
  std::erase_if(queue_, [&](const PendingAnalyseEvent& e) { return e.createdAt < cutoff; });
  auto removed = before - queue_.size();
  if (removed == 0) return false;
  logWarn("Drop expired pending analyse events, count=" + std::to_string(removed));
  if (persist) savePendingAnalyseEvents();
  return true;
}

void AnalyticsReporter::addPendingAnalyseEvent(const std::string& name,
                                               const std::optional<OrderedJson>& params) {
  ensureLoaded();
  dropExpiredAnalyseEvents();
  // At 1000 events one is removed, leaving 999, and the new event brings the queue back to 1000.
  // Sorting by creation time puts the oldest in front, and equal times keep their queue order.
  while (queue_.size() >= kAnalyticsQueueCapacity) {
    std::stable_sort(queue_.begin(), queue_.end(),
                     [](const auto& a, const auto& b) { return a.createdAt < b.createdAt; });
    const auto& oldest = queue_.front();
    logWarn("Drop oldest pending analyse event because queue is full, name=" + oldest.name +
            ", retryCount=" + std::to_string(oldest.retryCount));
    queue_.erase(queue_.begin());
  }
  PendingAnalyseEvent e;
  e.name = name;
  e.parameters = params;
  // A new event is due at once; only the flush timer holds it back.
  e.createdAt = e.nextRetryAt = deps_.clock->nowMs();
  e.localId = nextId_++;
  queue_.push_back(std::move(e));
  savePendingAnalyseEvents();
}

void AnalyticsReporter::savePendingAnalyseEvents() {
  if (queue_.empty()) {
    // An empty queue removes the key, which loads the same way as an empty list.
    deps_.prefs->remove(kPendingAnalyseEventsKey);
    return;
  }
  StringList out;
  out.reserve(queue_.size());
  for (const auto& e : queue_) out.push_back(encodePendingAnalyseEvent(e));
  if (!deps_.prefs->write(kPendingAnalyseEventsKey, std::move(out)))
    logWarn("Persisting pending analyse events failed");
}

// Builds the full parameter set and queues it only while signed in; otherwise the event is
// discarded, not kept for later. Errors are logged, not thrown, so callers need no handling.
void AnalyticsReporter::trackEvent(const std::string& name,
                                   const std::optional<OrderedJson>& parameters) noexcept {
  try {
    const std::int64_t now = deps_.clock->nowMs();
    const std::int64_t installTime = deps_.prefs->readOr<std::int64_t>(kP + "installTime", 0);
    OrderedJson params = OrderedJson::object();
    // The store channel names itself; every other channel reports the system it runs on.
    params["client_platform"] =
        deps_.channel == DistributionChannel::windowsStore ? "windowsstore" : "linux";
    // An unknown install time (0) gives false. The limit itself counts as new: exactly 86,400,000
    // ms after the install is still true.
    params["is_new_user"] = installTime != 0 && now - installTime <= kNewUserWindowMs;
    params["event_time"] = now;
    // Copied last, so a caller's key replaces a common one of the same name, such as event_time.
    // Parameters that aren't an object are ignored.
    if (parameters && parameters->is_object())
      for (auto it = parameters->begin(); it != parameters->end(); ++it) params[it.key()] = it.value();
    if (!deps_.signedIn()) return;
    try {
      if (!deps_.signedIn()) return;
      addPendingAnalyseEvent(name, params);
      // Each event restarts the wait, so a burst is sent together about two seconds after its last
      // event.
      scheduleFlushTimer(kAnalyticsFlushDelayMs);
    } catch (const std::exception& ex) {
      logError("UserApi analyseEvent enqueue failed (" + name + "): ", ex.what());
    }
  } catch (...) {
    logError("UserApi analyseEvent enqueue failed (" + name + "): ", "unexpected error");
  }
}

void AnalyticsReporter::scheduleAnalyseEventFlush() noexcept {
  logDebug("[AnalyticsReporter] scheduleAnalyseEventFlush");
  scheduleFlushTimer(kAnalyticsFlushDelayMs);
}

void AnalyticsReporter::scheduleFlushTimer(std::int64_t delayMs) {
  deps_.timer->cancel();
  // The weak pointer doesn't keep the reporter alive; it only lets the callback see whether it
  // still exists before using this.
  std::weak_ptr<char> alive = alive_;
  deps_.timer->start(delayMs, [this, alive] {
    if (alive.lock()) flushPendingAnalyseEvents();
  });
}

// Sets the timer for the earliest retry time in the queue. If one event is due in 10,000 ms and
// another is already due, the wait is the short 2000 ms, not 10,000.
void AnalyticsReporter::scheduleNextFlush(std::int64_t now) {
  if (queue_.empty()) return;
  std::int64_t next = queue_.front().nextRetryAt;
  for (const auto& e : queue_) next = std::min(next, e.nextRetryAt);
  scheduleFlushTimer(next > now ? next - now : kAnalyticsFlushDelayMs);
}

void AnalyticsReporter::flushPendingAnalyseEvents() noexcept {
  // Returning without a new timer loses nothing: the running flush schedules the next one when it
  // finishes with events left.
  if (flushing_) return;
  flushing_ = true;
  try {
    ensureLoaded();
    dropExpiredAnalyseEvents();
    // When signed out, the events stay queued and no timer is set; a later
    // scheduleAnalyseEventFlush or tracked event starts sending again.
    if (queue_.empty() || !deps_.signedIn()) {
      flushing_ = false;
      return;
    }
    startBatch();
  } catch (const std::exception& ex) {
    logError("[AnalyseEventQueue] flush failed: ", ex.what());
    flushing_ = false;
  }
}

// Takes up to 20 due events, oldest first. sendNext returns here after a finished batch, so 45 due
// events that all succeed go out as 20, 20 and 5. With nothing due, the flush ends and the timer
// waits for the next retry time.
void AnalyticsReporter::startBatch() {
  for (;;) {
    const std::int64_t now = deps_.clock->nowMs();
    std::vector<const PendingAnalyseEvent*> due;
    for (const auto& e : queue_)
      if (now >= e.nextRetryAt) due.push_back(&e);
    if (due.empty()) {
      scheduleNextFlush(now);
      flushing_ = false;
      return;
    }
    std::stable_sort(due.begin(), due.end(),
                     [](auto* a, auto* b) { return a->createdAt < b->createdAt; });
    if (due.size() > kAnalyticsBatchSize) due.resize(kAnalyticsBatchSize);
    batch_.clear();
    // Ids replace the pointers because events may be added or dropped while a post is pending,
    // which would leave pointers dangling.
    for (auto* e : due) batch_.push_back(e->localId);
    batchPos_ = 0;
    sendNext();
    return;
  }
}

// Starts one post and returns; the rest of the batch waits for its reply. When no event of the
// batch is left, the next batch is chosen.
void AnalyticsReporter::sendNext() {
  while (batchPos_ < batch_.size()) {
    const std::uint64_t id = batch_[batchPos_];
    PendingAnalyseEvent* e = find(id);
    if (!e) {  // dropped meanwhile (queue full or expired)
      ++batchPos_;
      continue;
    }
    const bool isRetry = e->retryCount > 0;
    logInfo("[AnalyseEventQueue] action=send_start name=" + e->name +
            ", retry_count=" + std::to_string(e->retryCount) +
            ", queue_count=" + std::to_string(queue_.size()) +
            ", created_at=" + std::to_string(e->createdAt) +
            ", next_retry_at=" + std::to_string(e->nextRetryAt));
    if (isRetry) logAnalyseEventRetry("start", *e, std::nullopt, nullptr);
    AnalyticsPostRequest req;
    req.name = "analyseEvent";
    req.path = "/api/analyse/event";
    req.body = OrderedJson::object();
    req.body["name"] = e->name;
    req.body["value"] = e->parameters ? *e->parameters : OrderedJson(nullptr);
    std::weak_ptr<char> alive = alive_;
    // Shared by the callback and the catch below, so a post that answers and then throws is still
    // handled once; a second onSent would advance the batch twice.
    auto called = std::make_shared<bool>(false);
    try {
      deps_.post(req, [this, alive, id, isRetry, called](AnalyticsPostResult r) {
        if (*called || !alive.lock()) return;
        *called = true;
        onSent(id, isRetry, r);
      });
    } catch (const std::exception& ex) {
      if (!*called) {
        *called = true;
        // A throw from the transport is treated as a failed call, so the event gets its retry
        // delay and flushing_ is cleared.
        onSent(id, isRetry, AnalyticsPostResult{0, std::nullopt, {}, std::string(ex.what())});
      }
    }
    return;  // onSent continues the batch
  }
  startBatch();
}

void AnalyticsReporter::onSent(std::uint64_t id, bool wasRetry, const AnalyticsPostResult& r) {
  try {
    const std::int64_t now = deps_.clock->nowMs();
    PendingAnalyseEvent* e = find(id);
    // Both levels must agree: HTTP 200 with code 5, or with no code at all, is a failure and is
    // retried.
    const bool ok = !r.failure && r.httpStatus == 200 && r.code && *r.code == 0;
    if (ok) {
      if (e) {
        // The erase below invalidates e, and the log lines still need the event's data.
        PendingAnalyseEvent copy = *e;
        // Removed by id, and only after success, so an event whose reply never arrives stays
        // stored and is sent again after a restart.
        std::erase_if(queue_, [&](const auto& x) { return x.localId == id; });
        savePendingAnalyseEvents();
        if (wasRetry)
          logAnalyseEventRetry("success", copy, std::nullopt, nullptr);
        else
          logDebug("UserApi analyseEvent success, name=" + copy.name);
      }
      ++batchPos_;
      sendNext();
      // Leaves before flushing_ is cleared below, because sendNext may already have another post
      // pending; startBatch clears the flag once nothing is due.
      return;
    }
    std::string error = r.failure ? *r.failure
                                  : "analyseEvent failed: analyseEvent, httpStatus=" +
                                        std::to_string(r.httpStatus) + ", code=" +
                                        (r.code ? std::to_string(*r.code) : std::string("null")) +
                                        ", message=" + r.message;
    // The event may have been dropped while its post was pending; then there is nothing to delay
    // and only the next flush is scheduled.
    if (e) {
      logWarn("[AnalyseEventQueue] action=send_throw name=" + e->name +
              ", retry_count=" + std::to_string(e->retryCount) + ", error=" + error);
      // A first failure turns count 0 into attempt 1 and waits 10 s; the next makes it 2 and waits
      // 30 s. Both values are saved, so a restart doesn't reset the delays.
      const std::int64_t attempt = e->retryCount + 1;
      const std::int64_t delay = analyseRetryDelayMs(attempt);
      e->retryCount = attempt;
      e->nextRetryAt = now + delay;
      PendingAnalyseEvent copy = *e;
      savePendingAnalyseEvents();
      logAnalyseEventRetry(wasRetry ? "failed" : "scheduled", copy, delay, &error);
    }
    // One failure ends the whole batch. Its unsent events are still due, so the timer takes the
    // short delay and they are tried before the failed one.
    scheduleNextFlush(now);
  } catch (const std::exception& ex) {
    logError("[AnalyseEventQueue] send handling failed: ", ex.what());
  }
  flushing_ = false;
}

void AnalyticsReporter::logAnalyseEventRetry(const std::string& action, const PendingAnalyseEvent& e,
                                             std::optional<std::int64_t> delayMs,
                                             const std::string* error) {
  const std::int64_t now = deps_.clock->nowMs();
  std::string m = "[AnalyseEventRetry] action=" + action + " name=" + e.name +
                  " retry_count=" + std::to_string(e.retryCount) +
                  " queue_count=" + std::to_string(queue_.size()) +
                  " age_ms=" + std::to_string(now - e.createdAt) +
                  " created_at=" + std::to_string(e.createdAt) +
                  " next_retry_at=" + std::to_string(e.nextRetryAt);
  if (delayMs) m += " retry_delay_ms=" + std::to_string(*delayMs);
  if (e.parameters) m += " params=" + e.parameters->dump();
  if (error) m += " error=" + *error;
  // Only a repeated failure is logged as an error; the first one arrives here as "scheduled" and
  // is logged as information.
  if (action == "failed")
    logError(m);
  else
    logInfo(m);
}

void AnalyticsReporter::trackInstallAndDailyOpen() noexcept {
  try {
    const std::int64_t now = deps_.clock->nowMs();
    if (deps_.prefs->readOr<bool>(kP + "isInstall", true)) {
      deps_.prefs->write(kP + "isInstall", false);
      // Written before the event is tracked, because trackEvent reads it to decide is_new_user,
      // which should be true for app_install itself.
      deps_.prefs->write(kP + "installTime", now);
      trackEvent("app_install");
    }
    const std::int64_t last = deps_.prefs->readOr<std::int64_t>(kP + "openTimeDaily", 0);
    // 0 means no earlier open is recorded, so it is never compared as a date.
    if (last != 0 && sameLocalDay(last, now)) return;
    deps_.prefs->write(kP + "openTimeDaily", now);
    trackEvent("daily_open");
  } catch (const std::exception& ex) {
    logError("trackInstallAndDailyOpen failed: ", ex.what());
  }
}

void AnalyticsReporter::reportApiCall(const std::string& apiHost, const std::string& apiName,
                                      std::int64_t durationMs, bool success) noexcept {
  // Reporting these calls would feed itself: every event sent would queue an api_call event, whose
  // own post would queue another.
  if (apiName == "analyseEvent" || apiName == "reportApiSpeedTest") return;
  OrderedJson p = OrderedJson::object();
  p["client_value"] = success ? "true" : "false";
  p["duration_ms"] = durationMs;
  p["api_host"] = apiHost;
  p["api_name"] = apiName;
  trackEvent("api_call", p);
}

void AnalyticsReporter::trackRouteShown(const std::optional<std::string>& routeName,
                                        bool contextKnown) noexcept {
  if (!routeName || routeName->empty() || !contextKnown) return;
  OrderedJson p = OrderedJson::object();
  p["client_value"] = *routeName;
  trackEvent("client_route", p);
}

// Bypasses the queue: the report is posted at once, is neither stored nor retried, and its outcome
// goes to done, which may be empty. Items that aren't an array are sent as an empty one.
void AnalyticsReporter::reportApiSpeedTest(const std::string& scene, bool vpnConnected,
                                           const std::string& network, const OrderedJson& items,
                                           std::function<void(AnalyticsPostResult)> done) {
  AnalyticsPostRequest req;
  req.name = "reportApiSpeedTest";
  req.path = "/api/analyse/api_speed_test";
  req.passive = true;
  req.body = OrderedJson::object();
  req.body["scene"] = scene;
  req.body["vpn_connected"] = vpnConnected;
  req.body["network"] = network;
  req.body["items"] = items.is_array() ? items : OrderedJson::array();
  // Captures only done, not this, so a reply may arrive after the reporter is gone.
  deps_.post(req, [done](AnalyticsPostResult r) {
    if (done) done(std::move(r));
  });
}

// Empty means "not recognised", which callers can tell from false. The number 2 is true, " Yes "
// is trimmed and lowercased to true, but the text "2" is not recognised.
std::optional<bool> parseLooseBool(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) {
    std::string s = trim(v.get<std::string>());
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    if (s == "1" || s == "true" || s == "yes" || s == "y" || s == "on") return true;
    if (s == "0" || s == "false" || s == "no" || s == "n" || s == "off") return false;
  }
  return std::nullopt;
}

NetworkStatusInfo parseNetworkStatus(const nlohmann::json& map) {
  NetworkStatusInfo info;
  if (!map.is_object()) return info;
  // A missing key and a value that isn't text both read as an empty string.
  auto text = [&](const char* key) {
    auto it = map.find(key);
    if (it == map.end() || !it->is_string()) return std::string();
    return trim(it->get<std::string>());
  };
  info.usedInterfaces = text("usedInterfaces");
  info.unsatisfiedReason = text("unsatisfiedReason");
  auto st = map.find("status");
  // Only a clear false reports no network: "off" or 0 gives false, while a missing or unrecognised
  // status such as "unknown" counts as true.
  info.status = st == map.end() ? true : parseLooseBool(*st).value_or(true);
  return info;
}

// Matches exact spelling, including case, so "WiFi" and an empty name both become "other".
std::string networkTypeName(const std::string& s) {
  if (s == "wifi") return "wifi";
  if (s == "cellular" || s == "mobile") return "cellular";
  if (s == "ethernet" || s == "wiredEthernet") return "ethernet";
  return "other";
}

}  // namespace tavo::ui
