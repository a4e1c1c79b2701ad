#pragma once
// State reactions of views owned by the home, routing, account, settings and diagnostics
// screens: what they do when created, when their inputs are replaced, when the application
// returns to the foreground and when they are disposed. The screens supply the actions
// (start the switch, run a refresh, load the catalogue ...) as callbacks.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/kit/effects.hpp"
#include "ui/kit/kit_base.hpp"
#include "ui/kit/ui_kit.hpp"
#include "ui/shell/models.hpp"

namespace tavo::ui::kit {

// A result that is pending until completed once; later `then` calls run at once.
template <typename T>
class PendingResult {
 public:
  void then(std::function<void(const T&)> fn) {
    if (value_) fn(*value_);
    else waiters_.push_back(std::move(fn));
  }
  void complete(T v) {
    if (value_) return;
    value_ = std::move(v);
    auto w = std::move(waiters_);
    waiters_.clear();
    for (auto& f : w) f(*value_);
  }
  bool done() const { return value_.has_value(); }
  const std::optional<T>& value() const { return value_; }

 private:
  std::optional<T> value_;
  std::vector<std::function<void(const T&)>> waiters_;
};

// ---- power switch ----

struct StatusRingLook {
  Argb fill = 0xFF16BD8C;
  double fillOpacity = 1.0;
  Argb background = 0xFF272727;
};
StatusRingLook statusRingLook(SwitcherStatus w, double progressOpacity);

class PowerSwitchHooks {
 public:
  struct Deps {
    // startPowerSwitch without a new connect request (it moves the switch out of `off`).
    Hook<void()> startPowerSwitch;
    Hook<void()> playEndingAfterFrame;
    Hook<void()> stopPending;  // both pending timers or animations
    // The connect status refresh of the home's connection follow-up; calls `done` when finished.
    Hook<void(std::function<void()> done)> runStatusRefresh;
    Hook<ConnectStatus()> runtimeStatus;  // the connection runtime's status
  };
  explicit PowerSwitchHooks(Deps d, ConnectStatus initial = ConnectStatus::disconnected)
      : d_(std::move(d)), input_(initial) {}

  // Inputs replaced: reacts when the status differs from the previous input's.
  void onInput(ConnectStatus s);
  void onConnectStatusChanged(ConnectStatus s);
  // The application came back to the front (resumed true): one status refresh at a time, none
  // while the input's or the connection runtime's status is connecting.
  void refreshOnResume(bool resumed);
  void toLoadingEnding();

  SwitcherStatus status = SwitcherStatus::off;  // the screen's animations move it
  bool connectRequested = false;
  bool connectedReached = false;
  bool refreshRunning() const { return *refreshRunning_; }

 private:
  Deps d_;
  ConnectStatus input_;
  // Shared with a refresh still running, which clears it when it ends.
  std::shared_ptr<bool> refreshRunning_ = std::make_shared<bool>(false);
};

// ---- application catalogue store ----

// One application of the service's catalogue, keyed everywhere by its name.
struct AppCatalogItem {
  std::string name;
  std::optional<std::string> faviconUrl;
  std::int64_t classify = 0;  // category id
  std::string classifyName;
  std::vector<std::string> aliases;
  bool available = false, blocked = false, display = false;
  bool operator==(const AppCatalogItem&) const = default;
};

struct AppCatalogState {
  AppCatalogStatus status = AppCatalogStatus::idle;
  std::vector<AppCatalogItem> items;
};

// The signed-in user's catalogue: empty until loaded, one load at a time, and back to empty
// whenever the signed-in user changes. A load publishes only while it is the latest one and
// its user is still signed in; a failed load keeps the previous items.
class AppCatalogStore {
 public:
  using Items = std::optional<std::vector<AppCatalogItem>>;  // none: the load failed
  using LoadFn = std::function<void(std::function<void(Items)>)>;
  AppCatalogStore(LoadFn loadAppCatalog, std::function<std::int64_t()> currentUser)
      : load_(std::move(loadAppCatalog)), user_(std::move(currentUser)) {
    rebuild();
  }

  // The load in flight, or a new one; completes with ready, failed, or idle when its result
  // was dropped.
  std::shared_ptr<PendingResult<AppCatalogStatus>> ensureStoreLoaded();
  // Rebuilds when the signed-in user is no longer the one the store was built for.
  void syncUser();
  // Back to idle with no items for the current user; a load in flight is dropped.
  void rebuild();

  const AppCatalogState& state() const { return state_; }
  AppCatalogStatus status() const { return state_.status; }
  const std::vector<AppCatalogItem>& items() const { return state_.items; }
  std::int64_t generation() const { return generation_; }
  bool loading() const { return inFlight_ != nullptr; }
  std::function<void()> onChanged;  // after every published state

 private:
  void publish(AppCatalogState s);
  LoadFn load_;
  std::function<std::int64_t()> user_;
  AppCatalogState state_;
  std::int64_t generation_ = 0;
  std::int64_t userId_ = 0;
  std::shared_ptr<PendingResult<AppCatalogStatus>> inFlight_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// ---- application library tabs and search ----

using AppLibraryTabMap = std::vector<std::pair<std::string, std::string>>;  // key → label, ordered
// none (all applications) followed by the map's keys.
std::vector<std::optional<std::string>> appLibraryTabKeys(const AppLibraryTabMap& m);
// The tab selected once the categories change from `before` (tab `index` selected) to `after`:
// the position of the selected key among the new tabs, 0 (all applications) when it is gone.
int appLibraryTabAfter(const AppLibraryTabMap& before, int index, const AppLibraryTabMap& after);

// ---- line list extents (VirtualLineList, virtual_line_list.hpp) ----

// Prefix sums over a sequence of extents. Most extents of a long list keep one common value
// (an estimate) and few differ from it: the tree holds only the differences, so that starting
// again with every extent equal (`resetUniform`) costs the differences set since the last
// start, not the length, and a longer sequence only grows the tree by zeros.
class FenwickTree {
 public:
  void reset(const std::vector<double>& values);
  void resetUniform(std::size_t count, double value);
  void set(std::size_t i, double v);
  double value(std::size_t i) const;
  double prefix(std::size_t count) const;  // sum of the first `count` items
  double total() const { return prefix(size()); }
  std::size_t size() const { return size_; }
  // Largest index i with prefix(i) <= x (0 when x < first extent), at most size() − 1.
  std::size_t search(double x) const;

 private:
  void add(std::size_t i, double delta);
  std::size_t size_ = 0;
  double base_ = 0;                             // the common value
  std::vector<double> tree_;                    // Fenwick nodes over the differences (1-based)
  std::unordered_map<std::size_t, double> diff_;  // every index set since the last start
};

// The list's scroll position (reversed: offset 0 is the newest end).
class LogListViewport {
 public:
  virtual ~LogListViewport() = default;
  virtual bool hasPosition() const = 0;
  virtual double offset() const = 0;
  virtual double minExtent() const = 0;
  virtual double maxExtent() const = 0;
  virtual void jumpTo(double offset) = 0;
};

// ---- home invitation card ----

class InviteCardTimer {
 public:
  static constexpr std::int64_t kMaxArmMs = 60'000;
  InviteCardTimer(home::RuntimeScheduler* clock, home::OneShotTimer* timer, std::int64_t deadlineMs, bool foreground,
                  std::function<void()> rebuild);
  ~InviteCardTimer();
  void setDeadline(std::int64_t deadlineMs);  // new input
  void refresh();                             // surroundings or inputs changed
  void onLifecycle(bool resumed);
  void setTickerEnabled(bool enabled);
  void dispose();
  std::int64_t now() const { return now_; }
  std::int64_t remainingMs() const { return deadline_ - now_; }

 private:
  void arm();
  home::RuntimeScheduler* clock_;
  home::OneShotTimer* timer_;
  std::int64_t deadline_, now_;
  bool foreground_, tickerEnabled_ = true, shown_ = true;
  std::function<void()> rebuild_;
};

// ---- smaller views ----

// Per-key loads with one pending load per key and a cache of finished ones (the routing
// entry takes the cached entry for a new key at once, or joins the key's pending load). With a
// capacity, the oldest inserted entry goes when a new one would exceed it; failed loads (none)
// are not kept, so the next caller loads again.
template <typename T>
class KeyedLoadCache {
 public:
  using Pending = PendingResult<std::optional<T>>;
  using LoadFn = std::function<void(const std::string& key, std::function<void(std::optional<T>)>)>;
  explicit KeyedLoadCache(LoadFn load, std::size_t capacity = SIZE_MAX) : load_(std::move(load)), capacity_(capacity) {}

  std::optional<T> cached(const std::string& key) const {
    auto it = cache_.find(key);
    return it == cache_.end() ? std::nullopt : std::optional<T>(it->second);
  }
  std::shared_ptr<Pending> obtain(const std::string& key) {
    if (auto it = cache_.find(key); it != cache_.end()) {
      auto done = std::make_shared<Pending>();
      done->complete(it->second);
      return done;
    }
    if (auto it = pending_.find(key); it != pending_.end()) return it->second;
    auto p = std::make_shared<Pending>();
    pending_[key] = p;
    std::weak_ptr<bool> alive = alive_;
    load_(key, [this, alive, key, p](std::optional<T> v) {
      if (!alive.expired()) {
        if (v) insert(key, *v);
        if (auto it = pending_.find(key); it != pending_.end() && it->second == p) pending_.erase(it);
      }
      p->complete(std::move(v));
    });
    return p;
  }
  bool loading(const std::string& key) const { return pending_.count(key) > 0; }
  std::size_t size() const { return cache_.size(); }

 private:
  void insert(const std::string& key, const T& v) {
    if (!cache_.count(key)) {
      while (!order_.empty() && cache_.size() >= capacity_) {
        cache_.erase(order_.front());
        order_.pop_front();
      }
      order_.push_back(key);
    }
    cache_[key] = v;
  }
  LoadFn load_;
  std::size_t capacity_;
  std::map<std::string, T> cache_;
  std::deque<std::string> order_;  // insertion order
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavo::ui::kit
