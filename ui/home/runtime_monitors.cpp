/*
 * Follows the running connection and publishes its traffic rates, mesh state and SOCKS5 state,
 * along with the battery and the network lock. The hooks are installed first; the first read of
 * runtimeDepsProvider then builds the shared deps from them, and the monitors are created on top
 * of those deps. They react to deps.connection, the resumed tick or both, ask the host for an
 * answer and put it in a store or hand it back to the deps. Their callbacks hold weak pointers,
 * and generation or build numbers discard answers that belong to an earlier connection or rebuild.
 */
#include "ui/home/runtime_monitors.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "ui/shell/logger.hpp"

namespace tavo::ui::home {

namespace {

// Divides byte counts, so totals are in MiB and rates in MiB per second.
constexpr double kMiB = 1048576.0;

std::shared_ptr<RuntimeDeps> depsOf(ProviderContainer& c) { return c.read(runtimeDepsProvider); }

// Where App leaves the hooks until the deps are made from them.
struct RuntimeHooksSlot {
  // Empty until installRuntimeHooks fills it; the deps provider throws while it is.
  std::optional<RuntimeHooks> hooks;
};
const Provider<RuntimeHooksSlot> runtimeHooksSlotProvider{
    "runtimeHooksSlotProvider", [](ProviderContainer&) { return std::make_shared<RuntimeHooksSlot>(); }};

// Shortest text of a double, with ".0" for whole numbers.
std::string doubleText(double v) {
  // These must come before the ".0" rule: to_chars writes "nan" and "inf", neither of which
  // contains "." or "e", except that they would then be given a ".0".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  std::array<char, 64> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  std::string s(buf.data(), r.ptr);
  // 3.0 is written as "3" and becomes "3.0", while "0.25" and "1e+22" stay as they are.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}
std::string optText(const std::optional<double>& v) { return v ? doubleText(*v) : "null"; }

}  // namespace

// The connection status the monitors follow is the connection-runtime store's, mirrored into
// deps.connection for as long as the deps live.
void installRuntimeHooks(ProviderContainer& c, RuntimeHooks hooks) {
  auto slot = c.read(runtimeHooksSlotProvider);
  // The deps copy the hooks when they are made, so hooks installed after that would have no
  // effect. A second installation throws for the same reason.
  if (slot->hooks || c.exists(runtimeDepsProvider.name))
    throw std::logic_error("the runtime monitors' hooks are installed once, before the monitors are read");
  slot->hooks.emplace(std::move(hooks));
}

// The connection status the monitors follow is the connection-runtime store's, mirrored into
// deps.connection for as long as the deps live.
const Provider<RuntimeDeps> runtimeDepsProvider{
    "runtimeDepsProvider", [](ProviderContainer& c) {
      auto slot = c.read(runtimeHooksSlotProvider);
      if (!slot->hooks) throw std::logic_error("runtime monitors used before App set them up");
      // Keeps the subscription together with the deps it writes to. feed is declared last and so
      // is destroyed first, before the deps its callback points at.
      struct Holder {
        explicit Holder(RuntimeHooks hooks) : deps(std::move(hooks)) {}
        RuntimeDeps deps;
        Subscription feed;
      };
      auto h = std::make_shared<Holder>(*slot->hooks);
      auto runtime = c.read(connectionRuntimeStoreProvider);
      // Takes over the present status before subscribing, so a monitor created during a connection
      // starts from the real status.
      h->deps.connection->replace(runtime->state().status);
      // A raw pointer on purpose: capturing h would make the holder own a callback that owns the
      // holder, and neither would ever be freed.
      RuntimeDeps* deps = &h->deps;
      h->feed = runtime->subscribe([deps](const ConnectionRuntime& r) {
        // The store also reports changes of other fields; passing on real status changes alone
        // spares the monitors those.
        if (deps->connection->state() != r.status) deps->connection->replace(r.status);
      });
      // An aliasing pointer: it points at deps but owns the whole holder, so the feed lives
      // exactly as long as someone holds the deps.
      return std::shared_ptr<RuntimeDeps>(h, &h->deps);
    }};

const Provider<HomeTray> homeTrayProvider{"homeTrayProvider",
                                          [](ProviderContainer&) { return std::make_shared<HomeTray>(); }};

// ---- clock-like providers ----

const Provider<Store<std::int64_t>> appResumedTickProvider{
    "appResumedTickProvider",
    [](ProviderContainer&) { return std::make_shared<Store<std::int64_t>>(0); }};

// The number itself has no meaning to its watchers; the change tells them that the app is back,
// and they ask the host again.
void bumpAppResumedTick(ProviderContainer& c) {
  auto tick = c.read(appResumedTickProvider);
  tick->replace(tick->state() + 1);
}

const Provider<MonotonicClock> monotonicClockProvider{
    "monotonicClockProvider", [](ProviderContainer& c) {
      auto deps = depsOf(c);
      RuntimeScheduler* s = deps->scheduler;
      // Taken once when the provider is made, so the clock counts from zero at that moment. The
      // captured deps stay alive for as long as the clock's function does.
      const std::int64_t start = s->monotonicMs();
      return std::make_shared<MonotonicClock>(
          MonotonicClock{[deps, s, start] { return s->monotonicMs() - start; }});
    }};

// ---- live traffic ----

std::string toText(const LiveTrafficState& s) {
  return "LiveTrafficState(down:" + optText(s.downRate) + ", up:" + optText(s.upRate) +
         ", session:" + optText(s.total) + ", serial:" + std::to_string(s.sequence) +
         ", samples:" + std::to_string(s.samples.size()) + ")";
}

// Forgets the last reading, so the next feed sets a new baseline and gives no rates. The history
// keeps its fixed length and is filled with zeros.
void TrafficMeter::reset() {
  lastRx_.reset();
  lastTx_.reset();
  lastTime_.reset();
  raw_.assign(kTrafficSamples, 0.0);
}

std::vector<double> TrafficMeter::samples() const {
  // The floor of 0.1 avoids dividing by zero and keeps a trickle small: a lone 0.02 gives 0.2, not
  // a full bar. With 2 and 4 in the history the peak is 4 and they become 0.5 and 1.
  double peak = 0.1;
  for (double r : raw_) peak = std::max(peak, r);
  std::vector<double> out;
  out.reserve(raw_.size());
  for (double r : raw_) out.push_back(std::clamp(r / peak, 0.0, 1.0));
  return out;
}

// Turns two successive readings of the byte counters into rates. The total comes straight from the
// current counters, so it is present even when the rates are not. sequence grows only when a new
// sample enters the history.
LiveTrafficState TrafficMeter::feed(const LiveTrafficState& current, std::int64_t nowMs,
                                    std::int64_t rx, std::int64_t tx) {
  const double total = (static_cast<double>(rx) + static_cast<double>(tx)) / kMiB;
  // A counter below its last value means that counting began anew; the difference would be
  // negative, so this reading becomes the baseline instead.
  const bool fresh = !lastTime_ || rx < *lastRx_ || tx < *lastTx_;
  if (fresh) {
    lastRx_ = rx;
    lastTx_ = tx;
    lastTime_ = nowMs;
    raw_.assign(kTrafficSamples, 0.0);
    return LiveTrafficState{std::nullopt, std::nullopt, total, samples(), current.sequence};
  }
  // The gap and the old counters are taken before the new reading overwrites them. The baseline
  // moves on whatever the gap, so the next rate covers just the time since this reading.
  const std::int64_t gap = nowMs - *lastTime_;
  const std::int64_t prevRx = *lastRx_, prevTx = *lastTx_;
  lastRx_ = rx;
  lastTx_ = tx;
  lastTime_ = nowMs;
  // A gap of zero cannot be divided by, and one above 5 s would average over too long a time to
  // pass for a current rate. For example, 2097152 more bytes in 2000 ms give 1 MiB/s.
  if (gap > 0 && gap <= 5000) {
    const double secs = static_cast<double>(gap) / 1000.0;
    const double down = static_cast<double>(rx - prevRx) / secs / kMiB;
    const double up = static_cast<double>(tx - prevTx) / secs / kMiB;
    // The oldest sample leaves as the new one enters, which keeps the length constant. Only the
    // download rate goes into the history.
    raw_.erase(raw_.begin());
    raw_.push_back(down);
    return LiveTrafficState{down, up, total, samples(), current.sequence + 1};
  }
  // Gaps above 5 s and up to 32 s keep the old history; after a longer one it no longer joins up
  // with what follows and is zeroed.
  if (gap > 32000) raw_.assign(kTrafficSamples, 0.0);
  return LiveTrafficState{std::nullopt, std::nullopt, total, samples(), current.sequence};
}

LiveTrafficCoordinator::LiveTrafficCoordinator(std::shared_ptr<RuntimeDeps> deps,
                                               MonotonicClock clock,
                                               std::shared_ptr<Store<std::int64_t>> tick)
    : deps_(std::move(deps)), clock_(std::move(clock)), tick_(std::move(tick)) {}

// Callbacks that come later find the weak pointer expired, so the timer is all that has to be
// ended here.
LiveTrafficCoordinator::~LiveTrafficCoordinator() { stopTimer(); }

std::shared_ptr<LiveTrafficCoordinator> LiveTrafficCoordinator::create(ProviderContainer& c) {
  auto deps = depsOf(c);
  auto clock = *c.read(monotonicClockProvider);
  auto tick = c.read(appResumedTickProvider);
  std::shared_ptr<LiveTrafficCoordinator> self(new LiveTrafficCoordinator(deps, clock, tick));
  // Cannot be done in the constructor: weak_from_this works only once a shared_ptr owns the
  // object.
  self->attach();
  return self;
}

void LiveTrafficCoordinator::attach() {
  std::weak_ptr<LiveTrafficCoordinator> weak = weak_from_this();
  deps_->connection->watch([weak](ConnectStatus s) {
    if (auto self = weak.lock()) self->onStatus(s);
  });
  tick_->watch([weak](std::int64_t) {
    auto self = weak.lock();
    // A return to the app refreshes the figures at once, but only if someone is watching them.
    if (self && !self->disposed_ && self->tracking_ && self->watchers_ > 0) self->poll();
  });
  lastStatus_ = deps_->connection->state();
  // A connection that was already up causes no status change, so tracking is started by hand.
  if (lastStatus_ == ConnectStatus::connected) startTracking();
}

void LiveTrafficCoordinator::onStatus(ConnectStatus s) {
  if (disposed_) return;
  const ConnectStatus prev = std::exchange(lastStatus_, s);
  if (s == prev) return;
  // Only entering and leaving connected matter. A change from one unconnected status to another
  // does nothing.
  if (s == ConnectStatus::connected)
    startTracking();
  else if (prev == ConnectStatus::connected)
    stopTracking();
}

// Counts the watchers; the repeating timer runs only while there is at least one and the
// connection is tracked. The returned subscription lowers the count when it ends and may outlive
// the coordinator.
Subscription LiveTrafficCoordinator::watch() {
  ++watchers_;
  // The first watcher gets a poll right away instead of waiting a whole interval. Later ones share
  // the running timer.
  if (watchers_ == 1 && tracking_ && !disposed_) {
    startTimer();
    poll();
  }
  std::weak_ptr<LiveTrafficCoordinator> weak = weak_from_this();
  return Subscription([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (--self->watchers_ == 0) self->stopTimer();
  });
}

void LiveTrafficCoordinator::dispose() {
  disposed_ = true;
  tracking_ = false;
  stopTimer();
}

void LiveTrafficCoordinator::clearCounters() {
  // Frees the request slot, so a request left over from the last connection cannot make the first
  // polls of the new one skip.
  inFlight_.reset();
  skipped_ = 0;
  idle_ = 0;
  meter_.reset();
}

void LiveTrafficCoordinator::startTracking() {
  tracking_ = true;
  // Answers to requests made before this point carry the old number and are dropped in onAnswer.
  ++generation_;
  clearCounters();
  if (watchers_ > 0) startTimer();
  std::weak_ptr<LiveTrafficCoordinator> weak = weak_from_this();
  const auto gen = generation_;
  // This first poll happens even without watchers and gives the meter its baseline. The generation
  // check drops it if the connection ended or restarted before it ran.
  deps_->scheduler->post([weak, gen] {
    auto self = weak.lock();
    if (self && !self->disposed_ && self->tracking_ && self->generation_ == gen) self->poll();
  });
}

void LiveTrafficCoordinator::stopTracking() {
  tracking_ = false;
  stopTimer();
  ++generation_;
  clearCounters();
  // Publishes an empty state, so the rates and total of the ended connection disappear.
  store_.replace(LiveTrafficState{});
}

void LiveTrafficCoordinator::startTimer() {
  // Ends a timer that is still running, so there are never two polling side by side.
  stopTimer();
  std::weak_ptr<LiveTrafficCoordinator> weak = weak_from_this();
  timer_ = deps_->scheduler->startTimer(kPollMs, true, [weak] {
    if (auto self = weak.lock()) self->poll();
  });
}

void LiveTrafficCoordinator::stopTimer() {
  // 0 stands for no timer. The id is cleared as it is handed over, so a second call does nothing.
  if (timer_ != 0) deps_->scheduler->cancelTimer(std::exchange(timer_, 0));
}

void LiveTrafficCoordinator::idleTick() {
  // Equality rather than >= blanks the rates once, at the limit, and later idle ticks publish
  // nothing. The total and the samples stay, and an answer sets the count back to 0.
  if (++idle_ == kIdleTicksBeforeDrop) {
    LiveTrafficState s = store_.state();
    s.downRate.reset();
    s.upRate.reset();
    store_.replace(std::move(s));
  }
}

void LiveTrafficCoordinator::poll() {
  if (disposed_ || !tracking_) return;
  // In the background the host is not asked, but the tick counts as idle, so old rates do not stay
  // up as if they were current.
  if (deps_->appInBackground()) {
    idleTick();
    return;
  }
  // One request at a time. After more than kMaxSkippedTicks skipped ticks the slot is freed, and
  // the following tick sends a new request.
  if (inFlight_) {
    ++skipped_;
    idleTick();
    if (skipped_ > kMaxSkippedTicks) {
      inFlight_.reset();
      skipped_ = 0;
    }
    return;
  }
  const std::uint64_t request = ++requestCounter_;
  const std::uint64_t gen = generation_;
  inFlight_ = request;
  // Whichever comes first, the answer or the time limit, completes the request.
  auto answered = std::make_shared<bool>(false);
  // Shared because finish is built before the timer exists and needs to see the id that is
  // assigned afterwards. answered is shared since finish is copied to both the timer and the host.
  auto limit = std::make_shared<RuntimeScheduler::TimerId>(0);
  std::weak_ptr<LiveTrafficCoordinator> weak = weak_from_this();
  auto finish = [weak, answered, limit, request, gen](std::optional<TunnelTraffic> v) {
    // The second of the two callers stops here, so a request is never completed twice.
    if (std::exchange(*answered, true)) return;
    auto self = weak.lock();
    if (!self) return;
    if (*limit != 0) self->deps_->scheduler->cancelTimer(*limit);
    self->onAnswer(request, gen, v);
  };
  *limit = deps_->scheduler->startTimer(kRequestLimitMs, false,
                                        [finish] { finish(std::nullopt); });
  // Comes after the time limit is started, so an answer given inside this call already finds a
  // timer to cancel.
  deps_->host->tunnelTraffic(finish);
}

void LiveTrafficCoordinator::onAnswer(std::uint64_t request, std::uint64_t generation,
                                      std::optional<TunnelTraffic> v) {
  // A late answer to an earlier request must not free the slot of the one now under way, so the
  // numbers have to match.
  if (inFlight_ == request) {
    inFlight_.reset();
    skipped_ = 0;
  }
  if (disposed_ || generation != generation_ || !tracking_) return;
  // A passed time limit counts as an idle tick, just as a skipped one does.
  if (!v) {
    idleTick();
    return;
  }
  idle_ = 0;
  // The time of the answer, not of the request, goes with the counters.
  store_.replace(meter_.feed(store_.state(), clock_.elapsedMs(), v->rx, v->tx));
}

const Provider<LiveTrafficCoordinator> liveTrafficCoordinatorProvider{
    "liveTrafficCoordinatorProvider", &LiveTrafficCoordinator::create};

// ---- mesh ----

MeshRuntimeStatus meshStatusFromCode(std::int64_t code) {
  switch (code) {
    case 1: return MeshRuntimeStatus::registering;
    case 2: return MeshRuntimeStatus::ready;
    case 3: return MeshRuntimeStatus::failed;
    // 0 and codes outside 1 to 3 read as stopped.
    default: return MeshRuntimeStatus::stopped;
  }
}

std::shared_ptr<MeshCoordinator> MeshCoordinator::create(ProviderContainer& c) {
  auto deps = depsOf(c);
  auto tick = c.read(appResumedTickProvider);
  std::shared_ptr<MeshCoordinator> self(new MeshCoordinator(deps));
  self->attach(tick);
  return self;
}

MeshCoordinator::~MeshCoordinator() { stopTimer(); }

void MeshCoordinator::attach(std::shared_ptr<Store<std::int64_t>> tick) {
  std::weak_ptr<MeshCoordinator> weak = weak_from_this();
  deps_->connection->watch([weak](ConnectStatus s) {
    auto self = weak.lock();
    if (!self || self->disposed_) return;
    const ConnectStatus prev = std::exchange(self->lastStatus_, s);
    if (s == prev) return;
    // Raised on every change of status, so an answer asked for under the previous status is
    // ignored.
    ++self->generation_;
    if (s == ConnectStatus::connected) {
      // Allows one failure notice per connection.
      self->failureReported_ = false;
      // Runs even if the mesh is turned off; the poll inside notices that and stops the timer
      // again.
      self->restartPolling();
    } else if (prev == ConnectStatus::connected) {
      self->stopTimer();
      self->store_.replace(MeshState{});
    }
  });
  tick->watch([weak](std::int64_t) {
    auto self = weak.lock();
    // Needs no check of the connection here, since poll makes its own.
    if (self && !self->disposed_) self->poll();
  });
  lastStatus_ = deps_->connection->state();
  if (lastStatus_ == ConnectStatus::connected && deps_->meshEnabled()) restartPolling();
}

void MeshCoordinator::restartPolling() {
  stopTimer();
  std::weak_ptr<MeshCoordinator> weak = weak_from_this();
  timer_ = deps_->scheduler->startTimer(kPollMs, true, [weak] {
    if (auto self = weak.lock()) self->poll();
  });
  // Must follow the start of the timer: poll stops the timer when there is nothing to follow, and
  // in the other order it would be started after that.
  poll();
}

void MeshCoordinator::stopTimer() {
  if (timer_ != 0) deps_->scheduler->cancelTimer(std::exchange(timer_, 0));
}

void MeshCoordinator::enableMesh() {
  std::weak_ptr<MeshCoordinator> weak = weak_from_this();
  // Polling begins once the host has answered, whether it reports success or not; the poll then
  // shows the actual state.
  deps_->host->setMesh(true, [weak](bool) {
    auto self = weak.lock();
    if (self && !self->disposed_) self->restartPolling();
  });
}

void MeshCoordinator::setEnabled(bool enabled) {
  if (disposed_) return;
  deps_->host->setMesh(enabled, [](bool) {});
  if (!enabled) {
    stopTimer();
    // The comparison keeps watchers from being told of an empty state they already have.
    if (store_.state() != MeshState{}) store_.replace(MeshState{});
    return;
  }
  // Without a connection there is nothing to poll; the next change to connected starts it.
  if (deps_->connection->state() != ConnectStatus::connected) return;
  failureReported_ = false;
  // Shows registering at once, before the host reports anything, and keeps the last known address
  // meanwhile.
  store_.replace(MeshState{MeshRuntimeStatus::registering, store_.state().meshIp});
  // A timer that already runs will fetch the new status at its next tick.
  if (timer_ == 0) restartPolling();
}

void MeshCoordinator::dispose() {
  disposed_ = true;
  stopTimer();
}

void MeshCoordinator::poll() {
  if (disposed_) return;
  // The timer ends itself here when the connection is gone or the mesh was turned off elsewhere.
  if (deps_->connection->state() != ConnectStatus::connected || !deps_->meshEnabled()) {
    stopTimer();
    if (store_.state() != MeshState{}) store_.replace(MeshState{});
    return;
  }
  std::weak_ptr<MeshCoordinator> weak = weak_from_this();
  const auto gen = generation_;
  deps_->host->meshStatus([weak, gen](std::optional<MeshStatusReply> reply) {
    auto self = weak.lock();
    // An answer from an earlier connection, or after the connection ended, changes nothing.
    if (!self || self->disposed_ || !reply || gen != self->generation_) return;
    if (self->deps_->connection->state() != ConnectStatus::connected) return;
    MeshState next{meshStatusFromCode(reply->state), reply->meshIp};
    // Polls keep returning failed while the fault lasts; the flag turns that into a single notice
    // until a reconnect or setEnabled(true) clears it.
    if (next.status == MeshRuntimeStatus::failed && !self->failureReported_) {
      self->failureReported_ = true;
      self->deps_->postUiEvent(UiNotice{"mesh_error", std::nullopt, "tip", 2,
                                        valueName(UiFeedbackPresentation::nativeAlert)});
    }
    self->store_.replace(next);
  });
}

const Provider<MeshCoordinator> meshCoordinatorProvider{"meshCoordinatorProvider",
                                                        &MeshCoordinator::create};

// ---- SOCKS5 ----

namespace {

// rfind from position 0 compares the start of the name alone: "tun0" matches "tun", while "mytun"
// does not.
bool startsWithAny(const std::string& name, std::initializer_list<const char*> prefixes) {
  for (const char* p : prefixes)
    if (name.rfind(p, 0) == 0) return true;
  return false;
}

bool usableV4(const in_addr& a) {
  const std::uint32_t h = ntohl(a.s_addr);
  const unsigned first = h >> 24;
  if (first == 127) return false;                    // loopback
  if ((h & 0xFFFF0000u) == 0xA9FE0000u) return false;  // 169.254/16 link-local
  if (first >= 224) return false;                    // multicast (224/4) and 240/4 and above
  // 0xAC12 is 172.18. The neighbouring private ranges, such as 172.17, remain usable.
  if ((h & 0xFFFF0000u) == 0xAC120000u) return false;  // 172.18/16
  return first != 0;
}

bool usableV6(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a)) return false;
  if (IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_MULTICAST(&a)) return false;
  // The mask ignores the lowest bit, so both fc and fd at the start match.
  if ((a.s6_addr[0] & 0xFE) == 0xFC) return false;  // unique local fc00::/7
  return true;
}

}  // namespace

// Picks the addresses at which this device can be reached from its local network. Interfaces with
// tunnel or mobile-data names are left out by prefix, then unusable addresses are dropped. The
// order of the input is kept.
std::vector<std::string> collectLocalAddresses(const std::vector<NetInterface>& interfaces) {
  std::vector<std::string> v4, v6;
  for (const auto& itf : interfaces) {
    std::string lower = itf.name;
    // The unsigned char parameter matters: tolower is undefined for the negative values a plain
    // char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (startsWithAny(lower, {"utun", "tun", "ppp", "ipsec", "tavo", "rmnet", "ccmni", "v4-",
                              "clat", "pdp_ip", "wwan"}))
      continue;
    for (const auto& text : itf.addresses) {
      in_addr a4{};
      in6_addr a6{};
      if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        if (usableV4(a4)) v4.push_back(text);
      } else if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        if (usableV6(a6)) v6.push_back(text);
      }
    }
  }
  // IPv6 addresses are a fallback, returned only when no usable IPv4 address was found.
  return v4.empty() ? v6 : v4;
}

std::optional<std::vector<NetInterface>> listSystemInterfaces() {
  ifaddrs* list = nullptr;
  // nullopt means the system call failed, which differs from an empty list.
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<NetInterface> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs reports interfaces without an address too, with a null ifa_addr.
    if (!i->ifa_addr || !i->ifa_name) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    const int fam = i->ifa_addr->sa_family;
    const void* src = nullptr;
    if (fam == AF_INET)
      src = &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    else if (fam == AF_INET6)
      src = &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    else
      continue;
    if (!inet_ntop(fam, src, buf, sizeof buf)) continue;
    // The system lists one entry per address, so an interface with IPv4 and IPv6 appears twice;
    // its addresses are gathered under one name.
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const NetInterface& n) { return n.name == i->ifa_name; });
    // insert may move the vector's storage, so the iterator it returns is the one to go on with.
    if (it == out.end()) it = out.insert(out.end(), NetInterface{i->ifa_name, {}});
    it->addresses.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

// Without an answer the previous runtime and stacks stay and just the addresses are renewed, so
// one lost reply does not change the displayed state. A text other than the three known ones
// counts as failed.
Socks5State socks5StateFor(const std::optional<std::string>& answer, const Socks5State& previous,
                           std::vector<std::string> addresses) {
  if (!answer) return Socks5State{previous.runtime, previous.stacks, std::move(addresses)};
  if (*answer == "v4v6") return {Socks5Runtime::running, Socks5Stacks::both, std::move(addresses)};
  if (*answer == "v4") return {Socks5Runtime::running, Socks5Stacks::v4Only, std::move(addresses)};
  if (*answer == "v6") return {Socks5Runtime::running, Socks5Stacks::v6Only, std::move(addresses)};
  return {Socks5Runtime::failed, Socks5Stacks::both, std::move(addresses)};
}

std::shared_ptr<Socks5Live> Socks5Live::create(ProviderContainer& c) {
  auto deps = depsOf(c);
  auto tick = c.read(appResumedTickProvider);
  std::shared_ptr<Socks5Live> self(new Socks5Live(deps));
  std::weak_ptr<Socks5Live> weak = self;
  tick->watch([weak](std::int64_t) {
    if (auto s = weak.lock()) s->rebuild();
  });
  // The state reads the connection status, so a change of it rebuilds the state too.
  self->lastStatus_ = deps->connection->state();
  deps->connection->watch([weak](ConnectStatus st) {
    auto s = weak.lock();
    // Stores the new status and compares the old one in one step; a repeated status causes no
    // rebuild.
    if (!s || std::exchange(s->lastStatus_, st) == st) return;
    s->rebuild();
  });
  self->rebuild();
  return self;
}

void Socks5Live::rebuild() {
  if (disposed_) return;
  // Raised before the early returns, so an answer still on its way cannot overwrite the state set
  // when SOCKS5 is turned off or the connection ends.
  const std::uint64_t build = ++build_;
  if (!deps_->socks5Enabled()) {
    store_.replace(Socks5State{});
    return;
  }
  std::vector<std::string> addresses;
  // If the interfaces cannot be listed the state is still published, with no addresses.
  if (auto list = deps_->listInterfaces()) addresses = collectLocalAddresses(*list);
  // Enabled but not connected is pending; the host is not asked until there is a connection.
  if (deps_->connection->state() != ConnectStatus::connected) {
    store_.replace(Socks5State{Socks5Runtime::pending, Socks5Stacks::both, std::move(addresses)});
    return;
  }
  std::weak_ptr<Socks5Live> weak = weak_from_this();
  deps_->host->socks5Status(
      [weak, build, addresses = std::move(addresses)](std::optional<std::string> answer) mutable {
        auto self = weak.lock();
        // Only the latest rebuild publishes.
        if (!self || self->disposed_ || build != self->build_) return;
        // The previous state is read when the answer arrives, not when the question was asked.
        self->store_.replace(socks5StateFor(answer, self->store_.state(), std::move(addresses)));
      });
}

const Provider<Socks5Live> socks5LiveProvider{"socks5LiveProvider", &Socks5Live::create};

namespace {
bool socksRunning(const std::string& s) { return s == "v4v6" || s == "v4" || s == "v6"; }
}  // namespace

std::shared_ptr<SocksCoordinator> SocksCoordinator::create(ProviderContainer& c) {
  auto deps = depsOf(c);
  std::shared_ptr<SocksCoordinator> self(new SocksCoordinator(deps, c));
  std::weak_ptr<SocksCoordinator> weak = self;
  // A connection that is already up when this is created does not trigger onConnected; it takes a
  // later change to connected.
  self->lastStatus_ = deps->connection->state();
  deps->connection->watch([weak](ConnectStatus st) {
    auto s = weak.lock();
    if (!s) return;
    const ConnectStatus prev = std::exchange(s->lastStatus_, st);
    if (st == ConnectStatus::connected && prev != st) s->onConnected();
  });
  return self;
}

void SocksCoordinator::rebuildLive() {
  // The check avoids creating the live state just to refresh it; when it is first read it builds
  // itself anyway.
  if (container_.exists(socks5LiveProvider.name)) container_.read(socks5LiveProvider)->rebuild();
}

// Makes sure SOCKS5 runs after a connect: it asks for the status first and turns it on only if it
// is not running already.
void SocksCoordinator::onConnected() {
  if (!deps_->socks5Enabled()) return;
  std::weak_ptr<SocksCoordinator> weak = weak_from_this();
  deps_->host->socks5Status([weak](std::optional<std::string> status) {
    auto self = weak.lock();
    if (!self) return;
    if (status && socksRunning(*status)) {
      self->rebuildLive();
      return;
    }
    self->deps_->host->setSocks5(true, [weak](std::string answer) {
      auto s = weak.lock();
      if (!s) return;
      // Comes before the check of the answer, so the shown state is renewed on success and failure
      // alike.
      s->rebuildLive();
      // "pending" is not treated as an error, so no notice is raised for it.
      if (!socksRunning(answer) && answer != "pending")
        s->deps_->postUiEvent(
            UiNotice{"socks5_proxy_error", std::nullopt, "tip", 2,
                     valueName(UiFeedbackPresentation::toast)});
    });
  });
}

const Provider<SocksCoordinator> socks5CoordinatorProvider{"socks5CoordinatorProvider",
                                                           &SocksCoordinator::create};

// ---- battery and network lock ----

std::shared_ptr<BatteryMonitor> BatteryMonitor::create(ProviderContainer& c) {
  auto deps = c.read(runtimeDepsProvider);
  logInfo("[BatteryMonitor] initState");
  auto self = std::make_shared<BatteryMonitor>();
  std::weak_ptr<BatteryMonitor> weak = self;
  // The monitor owns the subscription, so the callback holds it weakly; a strong pointer would
  // keep both alive forever.
  self->sub_ = deps->battery->subscribe([weak](BatteryState s) {
    if (auto m = weak.lock()) m->store_.replace(s);
  });
  return self;
}

const Provider<BatteryMonitor> batteryProvider{"batteryProvider", &BatteryMonitor::create};

std::shared_ptr<NetworkLockSync> NetworkLockSync::create(ProviderContainer& c) {
  auto deps = depsOf(c);
  auto tick = c.read(appResumedTickProvider);
  std::shared_ptr<NetworkLockSync> self(new NetworkLockSync(deps));
  std::weak_ptr<NetworkLockSync> weak = self;
  tick->watch([weak](std::int64_t) {
    if (auto s = weak.lock()) s->sync();
  });
  // Asks once at creation; after that, each return to the app asks again, since the lock may have
  // been changed meanwhile.
  self->sync();
  return self;
}

void NetworkLockSync::sync() {
  if (disposed_) return;
  // Counts the questions sent, not the answers received.
  ++syncs_;
  std::weak_ptr<NetworkLockSync> weak = weak_from_this();
  deps_->host->isNetworkLock([weak](bool on) {
    auto self = weak.lock();
    if (self && !self->disposed_) self->deps_->setNetworkLockChecked(on);
  });
}

const Provider<NetworkLockSync> networkLockSyncProvider{"networkLockSyncProvider",
                                                        &NetworkLockSync::create};

}  // namespace tavo::ui::home
