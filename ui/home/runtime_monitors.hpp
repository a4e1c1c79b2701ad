#pragma once
// Runtime monitors next to the connect button: live traffic, mesh status, SOCKS5 state, battery,
// network-lock follow-up, and the two clock-like providers. They follow the connection status
// and poll the host application only while the VPN is connected.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/home/scheduler.hpp"
#include "ui/shell/hooks.hpp"
#include "ui/shell/models.hpp"
#include "ui/shell/providers.hpp"
#include "ui/shell/shell_stores.hpp"
#include "ui/shell/vpn_stores.hpp"

namespace tavo::ui::home {

// What a monitor posts on the UI event bus.
using tavo::ui::UiNotice;

struct MeshStatusReply {
  std::int64_t state = 0;
  std::int64_t meshIp = 0;
  std::string message;
  bool operator==(const MeshStatusReply&) const = default;
};

// The host-channel calls the monitors make. Each wrapper answers exactly once, on the UI loop,
// possibly later; failures are already mapped to the wrapper's fallback value.
class HomeHostChannel {
 public:
  virtual ~HomeHostChannel() = default;
  // "tunnel.traffic": none when a key is missing or the call failed.
  virtual void tunnelTraffic(std::function<void(std::optional<TunnelTraffic>)> done) = 0;
  // "mesh.status": none when the answer is no map or the call failed.
  virtual void meshStatus(std::function<void(std::optional<MeshStatusReply>)> done) = 0;
  // "socks5.status": "unknown" and failures give none; booleans give "v4v6" / "stopped".
  virtual void socks5Status(std::function<void(std::optional<std::string>)> done) = 0;
  // "socks5.set": the text answer ("failure" on error).
  virtual void setSocks5(bool value, std::function<void(std::string)> done) = 0;
  // "mesh.set": the boolean answer (false on error).
  virtual void setMesh(bool value, std::function<void(bool)> done) = 0;
  // "isNetworkLock": false on error or a non-boolean answer.
  virtual void isNetworkLock(std::function<void(bool)> done) = 0;
};

TAVO_UI_ENUM(BatteryState, "BatteryState", unknown, full, charging, connectedNotCharging,
             discharging)

using tavo::ui::Subscription;

class BatterySource {
 public:
  virtual ~BatterySource() = default;
  virtual Subscription subscribe(std::function<void(BatteryState)> onChange) = 0;
};

// One network interface and its addresses in numeric text form, in listing order.
struct NetInterface {
  std::string name;
  std::vector<std::string> addresses;
};
using InterfaceLister = std::function<std::optional<std::vector<NetInterface>>()>;
// The system's interfaces (getifaddrs); none when listing fails.
std::optional<std::vector<NetInterface>> listSystemInterfaces();

// What the monitors take from the rest of App: every member required, App builds the struct
// once at start (a designated initialiser naming each) and installs it before any monitor is
// read; tests build it from fakes.
struct RuntimeHooks {
  Ref<RuntimeScheduler> scheduler;
  Ref<HomeHostChannel> host;
  Ref<BatterySource> battery;
  Hook<bool()> appInBackground;
  Hook<bool()> socks5Enabled;
  Hook<bool()> meshEnabled;
  Hook<void(bool)> setNetworkLockChecked;
  Hook<void(const UiNotice&)> postUiEvent;
  Hook<std::optional<std::vector<NetInterface>>()> listInterfaces;
};
// Hands the monitors their hooks; once only, before runtimeDepsProvider is first read.
void installRuntimeHooks(ProviderContainer& c, RuntimeHooks hooks);

// The installed hooks and the connection status of the connection-runtime store
// (connectionRuntimeStoreProvider), mirrored here by runtimeDepsProvider. Reading the provider
// before the hooks are installed is an error.
struct RuntimeDeps : RuntimeHooks {
  explicit RuntimeDeps(RuntimeHooks hooks) : RuntimeHooks(std::move(hooks)) {}
  std::shared_ptr<Store<ConnectStatus>> connection =
      std::make_shared<Store<ConnectStatus>>(ConnectStatus::disconnected);
};
extern const Provider<RuntimeDeps> runtimeDepsProvider;

// The desktop tray as the home drives it: the icon's breathing while a connect of the home runs
// and a rebuild of menu and icon after a pick. The desktop tray fills these when it starts and
// clears them when it ends; a build without a tray (phone, TV) leaves them empty: there is
// nothing to drive.
struct HomeTray {
  std::function<void()> startBreathing;
  std::function<void()> stopBreathing;
  std::function<void()> refreshNow;
};
extern const Provider<HomeTray> homeTrayProvider;

// ---- clock-like providers ----

extern const Provider<Store<std::int64_t>> appResumedTickProvider;
// The lifecycle coordinator calls this every time the application returns to the foreground.
void bumpAppResumedTick(ProviderContainer& c);

struct MonotonicClock {
  std::function<std::int64_t()> elapsedMs;  // time since the provider was created
};
extern const Provider<MonotonicClock> monotonicClockProvider;

// ---- live traffic ----

inline constexpr int kTrafficSamples = 32;

struct LiveTrafficState {
  std::optional<double> downRate;  // MiB/s
  std::optional<double> upRate;    // MiB/s
  std::optional<double> total;     // MiB received plus sent since the tunnel started
  std::vector<double> samples;     // 32 values in [0, 1], oldest first; empty at start
  std::int64_t sequence = 0;
  bool operator==(const LiveTrafficState&) const = default;
};
// "LiveTrafficState(down:..., up:..., session:..., serial:..., samples:N)"
std::string toText(const LiveTrafficState& s);

// The raw-rate ring and the last reading, fed with host counters.
class TrafficMeter {
 public:
  TrafficMeter() { reset(); }
  void reset();
  // Feeds one reading taken at nowMs (monotonic); returns the state to publish given the
  // current one.
  LiveTrafficState feed(const LiveTrafficState& current, std::int64_t nowMs, std::int64_t rx,
                        std::int64_t tx);
  std::vector<double> samples() const;

 private:
  std::optional<std::int64_t> lastRx_, lastTx_, lastTime_;
  std::vector<double> raw_;
};

class LiveTrafficCoordinator : public std::enable_shared_from_this<LiveTrafficCoordinator> {
 public:
  static std::shared_ptr<LiveTrafficCoordinator> create(ProviderContainer& c);
  ~LiveTrafficCoordinator();

  Store<LiveTrafficState>& store() { return store_; }
  const LiveTrafficState& state() const { return store_.state(); }
  // A watcher of the provider; the timer runs only while at least one handle is held.
  Subscription watch();
  void dispose();

  bool tracking() const { return tracking_; }
  bool requestInFlight() const { return inFlight_.has_value(); }
  int idleTicks() const { return idle_; }

  static constexpr std::int64_t kPollMs = 1000;
  static constexpr std::int64_t kRequestLimitMs = 2000;
  static constexpr int kIdleTicksBeforeDrop = 5;
  static constexpr int kMaxSkippedTicks = 9;

 private:
  LiveTrafficCoordinator(std::shared_ptr<RuntimeDeps> deps, MonotonicClock clock,
                         std::shared_ptr<Store<std::int64_t>> tick);
  void attach();
  void onStatus(ConnectStatus s);
  void startTracking();
  void stopTracking();
  void startTimer();
  void stopTimer();
  void poll();
  void idleTick();
  void onAnswer(std::uint64_t request, std::uint64_t generation, std::optional<TunnelTraffic> v);
  void clearCounters();

  std::shared_ptr<RuntimeDeps> deps_;
  MonotonicClock clock_;
  std::shared_ptr<Store<std::int64_t>> tick_;
  Store<LiveTrafficState> store_{LiveTrafficState{}};
  TrafficMeter meter_;
  ConnectStatus lastStatus_ = ConnectStatus::disconnected;
  bool tracking_ = false;
  bool disposed_ = false;
  int watchers_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t requestCounter_ = 0;
  std::optional<std::uint64_t> inFlight_;
  int skipped_ = 0;
  int idle_ = 0;
  RuntimeScheduler::TimerId timer_ = 0;
};
extern const Provider<LiveTrafficCoordinator> liveTrafficCoordinatorProvider;

// ---- mesh ----

struct MeshState {
  MeshRuntimeStatus status = MeshRuntimeStatus::stopped;
  std::int64_t meshIp = 0;
  bool operator==(const MeshState&) const = default;
};
MeshRuntimeStatus meshStatusFromCode(std::int64_t code);

class MeshCoordinator : public std::enable_shared_from_this<MeshCoordinator> {
 public:
  static std::shared_ptr<MeshCoordinator> create(ProviderContainer& c);
  ~MeshCoordinator();
  Store<MeshState>& store() { return store_; }
  const MeshState& state() const { return store_.state(); }
  // The settings screen switched mesh on: enable it on the host, then poll again.
  void enableMesh();
  // The mesh switch changed: "mesh.set" with the value; switched on while connected the state
  // shows registering at once and the poll starts; switched off the poll stops and the state
  // is (stopped, 0).
  void setEnabled(bool enabled);
  void dispose();
  bool polling() const { return timer_ != 0; }

  static constexpr std::int64_t kPollMs = 2000;

 private:
  explicit MeshCoordinator(std::shared_ptr<RuntimeDeps> deps) : deps_(std::move(deps)) {}
  void attach(std::shared_ptr<Store<std::int64_t>> tick);
  void restartPolling();
  void stopTimer();
  void poll();

  std::shared_ptr<RuntimeDeps> deps_;
  Store<MeshState> store_{MeshState{}};
  ConnectStatus lastStatus_ = ConnectStatus::disconnected;
  bool failureReported_ = false;
  bool disposed_ = false;
  std::uint64_t generation_ = 0;
  RuntimeScheduler::TimerId timer_ = 0;
};
extern const Provider<MeshCoordinator> meshCoordinatorProvider;

// ---- SOCKS5 ----

struct Socks5State {
  Socks5Runtime runtime = Socks5Runtime::off;
  Socks5Stacks stacks = Socks5Stacks::both;
  std::vector<std::string> addresses;
  bool operator==(const Socks5State&) const = default;
};

// The addresses a SOCKS5 client on the local network can use: IPv4 when there are any, else IPv6.
std::vector<std::string> collectLocalAddresses(const std::vector<NetInterface>& interfaces);
// The state for a "socks5.status" answer; none keeps the previous runtime and stacks.
Socks5State socks5StateFor(const std::optional<std::string>& answer, const Socks5State& previous,
                           std::vector<std::string> addresses);

class Socks5Live : public std::enable_shared_from_this<Socks5Live> {
 public:
  static std::shared_ptr<Socks5Live> create(ProviderContainer& c);
  Store<Socks5State>& store() { return store_; }
  const Socks5State& state() const { return store_.state(); }
  void rebuild();
  void dispose() { disposed_ = true; }

 private:
  explicit Socks5Live(std::shared_ptr<RuntimeDeps> deps) : deps_(std::move(deps)) {}
  std::shared_ptr<RuntimeDeps> deps_;
  Store<Socks5State> store_{Socks5State{}};
  std::uint64_t build_ = 0;
  ConnectStatus lastStatus_ = ConnectStatus::disconnected;
  bool disposed_ = false;
};
extern const Provider<Socks5Live> socks5LiveProvider;

class SocksCoordinator : public std::enable_shared_from_this<SocksCoordinator> {
 public:
  static std::shared_ptr<SocksCoordinator> create(ProviderContainer& c);

 private:
  SocksCoordinator(std::shared_ptr<RuntimeDeps> deps, ProviderContainer& c)
      : deps_(std::move(deps)), container_(c) {}
  void onConnected();
  void rebuildLive();
  std::shared_ptr<RuntimeDeps> deps_;
  ProviderContainer& container_;
  ConnectStatus lastStatus_ = ConnectStatus::disconnected;
};
extern const Provider<SocksCoordinator> socks5CoordinatorProvider;

// ---- battery and network lock ----

class BatteryMonitor {
 public:
  static std::shared_ptr<BatteryMonitor> create(ProviderContainer& c);
  Store<BatteryState>& store() { return store_; }
  BatteryState state() const { return store_.state(); }
  void dispose() { sub_.reset(); }

 private:
  Store<BatteryState> store_{BatteryState::unknown};
  Subscription sub_;
};
extern const Provider<BatteryMonitor> batteryProvider;

class NetworkLockSync : public std::enable_shared_from_this<NetworkLockSync> {
 public:
  static std::shared_ptr<NetworkLockSync> create(ProviderContainer& c);
  void sync();
  void dispose() { disposed_ = true; }
  int syncs() const { return syncs_; }

 private:
  explicit NetworkLockSync(std::shared_ptr<RuntimeDeps> deps) : deps_(std::move(deps)) {}
  std::shared_ptr<RuntimeDeps> deps_;
  bool disposed_ = false;
  int syncs_ = 0;
};
extern const Provider<NetworkLockSync> networkLockSyncProvider;

}  // namespace tavo::ui::home
