/*
 * Holds the state logic behind several views: the phases of a power switch, a catalogue load, tab
 * selection, prefix sums of list extents and a countdown. The classes act through callbacks and
 * interfaces handed to them. Work that can finish late is tied to its owner: a weak pointer tells
 * a callback that its object is gone, a generation number that a newer load has taken over, and
 * the countdown cancels its timer when disposed.
 */
#include "ui/kit/screen_hooks.hpp"

#include <algorithm>
#include <cmath>

namespace tavo::ui::kit {

// ---- power switch ----

StatusRingLook statusRingLook(SwitcherStatus w, double progressOpacity) {
  StatusRingLook l;
  switch (w) {
    case SwitcherStatus::off:
    case SwitcherStatus::loadingBeginning:
    case SwitcherStatus::loading:
      // std::clamp would let NaN through, so progress that is not finite counts as 0 first; then
      // 1.2 gives 1 and -0.1 gives 0.
      l.fillOpacity = std::clamp(std::isfinite(progressOpacity) ? progressOpacity : 0.0, 0.0, 1.0);
      break;
    case SwitcherStatus::loadingEnding:
    case SwitcherStatus::on:
      l.fillOpacity = 1.0;
      break;
  }
  return l;
}

void PowerSwitchHooks::onInput(ConnectStatus s) {
  if (s == input_) return;
  input_ = s;
  onConnectStatusChanged(s);
}

void PowerSwitchHooks::refreshOnResume(bool resumed) {
  if (!resumed || *refreshRunning_) return;
  if (input_ == ConnectStatus::connecting || d_.runtimeStatus() == ConnectStatus::connecting) return;
  *refreshRunning_ = true;
  // The refresh may outlive this object, so its callback holds only a weak reference to the flag.
  // The flag is already true here, so a refresh that finishes at once still clears it.
  std::weak_ptr<bool> flag = refreshRunning_;
  d_.runStatusRefresh([flag] {
    if (auto f = flag.lock()) *f = false;
  });
}

void PowerSwitchHooks::toLoadingEnding() {
  connectedReached = false;
  status = SwitcherStatus::loadingEnding;
  d_.playEndingAfterFrame();
}

// The reaction depends on the phase the switch is in. A connection that arrives in
// loadingBeginning is only noted in connectedReached, while in loading it starts the ending at
// once; in loadingEnding and on it changes nothing.
void PowerSwitchHooks::onConnectStatusChanged(ConnectStatus s) {
  const SwitcherStatus w = status;
  switch (s) {
    case ConnectStatus::connected:
      if (w == SwitcherStatus::off) {
        connectedReached = true;
        d_.startPowerSwitch();
      } else if (w == SwitcherStatus::loadingBeginning) {
        connectedReached = true;  // the beginning animation finishes first
      } else if (w == SwitcherStatus::loading) {
        toLoadingEnding();
      }
      break;
    case ConnectStatus::connecting:
      if (w == SwitcherStatus::off) d_.startPowerSwitch();
      break;
    case ConnectStatus::disconnected:
      connectRequested = false;
      connectedReached = false;
      d_.stopPending();
      if (status != SwitcherStatus::off) status = SwitcherStatus::off;
      break;
  }
}

// ---- application catalogue store ----

void AppCatalogStore::publish(AppCatalogState s) {
  state_ = std::move(s);
  if (onChanged) onChanged();
}

void AppCatalogStore::rebuild() {
  userId_ = user_ ? user_() : 0;
  // A load still running holds the older number, so its result fails the token check and is
  // dropped.
  ++generation_;
  inFlight_.reset();
  publish({});
}

void AppCatalogStore::syncUser() {
  if ((user_ ? user_() : 0) != userId_) rebuild();
}

std::shared_ptr<PendingResult<AppCatalogStatus>> AppCatalogStore::ensureStoreLoaded() {
  syncUser();
  if (inFlight_) return inFlight_;
  auto pending = std::make_shared<PendingResult<AppCatalogStatus>>();
  // Set before publish and load_, so an onChanged listener that calls back in joins this load
  // instead of starting another.
  inFlight_ = pending;
  const auto token = ++generation_;
  const auto user = userId_;
  publish({AppCatalogStatus::loading, state_.items});  // a reload keeps showing the items
  std::weak_ptr<bool> alive = alive_;
  load_([this, alive, token, user, pending](Items result) {
    if (alive.expired()) {
      pending->complete(AppCatalogStatus::idle);
      return;
    }
    if (inFlight_ == pending) inFlight_.reset();
    // A newer load, a rebuild or another signed-in user owns the state now.
    if (token != generation_ || (user_ ? user_() : 0) != user) {
      pending->complete(AppCatalogStatus::idle);
      return;
    }
    if (result) publish({AppCatalogStatus::ready, std::move(*result)});
    else publish({AppCatalogStatus::failed, state_.items});
    pending->complete(state_.status);
  });
  return pending;
}

// ---- application library ----

std::vector<std::optional<std::string>> appLibraryTabKeys(const AppLibraryTabMap& m) {
  std::vector<std::optional<std::string>> keys{std::nullopt};
  for (const auto& [k, v] : m) keys.emplace_back(k);
  return keys;
}

int appLibraryTabAfter(const AppLibraryTabMap& before, int index, const AppLibraryTabMap& after) {
  const auto oldKeys = appLibraryTabKeys(before);
  const auto newKeys = appLibraryTabKeys(after);
  // oldKeys has at least the leading none entry, so the clamp range is valid. With keys a, b and
  // index 2 the selection is b; if the new keys are b, c, it moves to tab 1.
  const auto selected = oldKeys[static_cast<std::size_t>(std::clamp(index, 0, static_cast<int>(oldKeys.size()) - 1))];
  const auto it = std::find(newKeys.begin(), newKeys.end(), selected);
  return it == newKeys.end() ? 0 : static_cast<int>(it - newKeys.begin());
}

// ---- Fenwick tree ----

void FenwickTree::reset(const std::vector<double>& values) {
  resetUniform(values.size(), 0);
  // Linear construction: each node passes its sum on to its parent.
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] != 0) diff_[i] = values[i];
    tree_[i + 1] += values[i];
    // Adding the lowest set bit gives the parent: node 3 goes to 4, node 6 to 8. Nodes are visited
    // in ascending order, so a sum is complete before it is passed on.
    const std::size_t parent = (i + 1) + ((i + 1) & (~(i + 1) + 1));
    if (parent <= size_) tree_[parent] += tree_[i + 1];
  }
}

void FenwickTree::resetUniform(std::size_t count, double value) {
  // Only nodes on the update path of an index that was set can hold anything: clear those.
  for (const auto& [i, d] : diff_) {
    // Writes 0 instead of subtracting the difference, so no rounding error stays behind. It must
    // run while size_ still has the old length.
    for (std::size_t j = i + 1; j <= size_; j += j & (~j + 1)) tree_[j] = 0;
  }
  diff_.clear();
  tree_.resize(count + 1, 0.0);
  size_ = count;
  base_ = value;
}

void FenwickTree::add(std::size_t i, double delta) {
  for (std::size_t j = i + 1; j <= size_; j += j & (~j + 1)) tree_[j] += delta;
}

void FenwickTree::set(std::size_t i, double v) {
  if (i >= size_) return;
  double& d = diff_[i];
  // The tree takes only the change of the difference: with base 20, going from 50 to 45 turns 30
  // into 25 and adds -5.
  const double next = v - base_;
  add(i, next - d);
  d = next;
}

double FenwickTree::value(std::size_t i) const {
  if (i >= size_) return 0;
  const auto it = diff_.find(i);
  return base_ + (it == diff_.end() ? 0.0 : it->second);
}

double FenwickTree::prefix(std::size_t count) const {
  count = std::min(count, size_);
  double s = static_cast<double>(count) * base_;
  for (std::size_t j = count; j > 0; j -= j & (~j + 1)) s += tree_[j];
  return s;
}

// Binary descent that keeps acc equal to prefix(pos); it needs extents that are not negative, so
// that the prefix sums do not fall. With extents 10, 30, 10 and x = 35, step 2 gives 40 and is
// refused, step 1 gives 10 and is taken, so the result is 1.
std::size_t FenwickTree::search(double x) const {
  const std::size_t n = size_;
  if (n == 0) return 0;
  std::size_t pos = 0;
  std::size_t step = 1;
  while (step * 2 <= n) step *= 2;
  double acc = 0;
  // Node pos + step covers exactly `step` items after pos.
  for (; step > 0; step /= 2) {
    const std::size_t next = pos + step;
    if (next > n) continue;
    const double sum = acc + static_cast<double>(step) * base_ + tree_[next];
    if (sum <= x) {
      pos = next;
      acc = sum;
    }
  }
  return std::min(pos, n - 1);
}

// ---- invitation card ----

InviteCardTimer::InviteCardTimer(home::RuntimeScheduler* clock, home::OneShotTimer* timer, std::int64_t deadlineMs, bool foreground,
                                 std::function<void()> rebuild)
    : clock_(clock), timer_(timer), deadline_(deadlineMs), now_(clock->wallMs()), foreground_(foreground),
      rebuild_(std::move(rebuild)) {
  arm();
}

InviteCardTimer::~InviteCardTimer() { dispose(); }

void InviteCardTimer::dispose() {
  if (!shown_) return;
  shown_ = false;
  timer_->cancel();
}

void InviteCardTimer::setDeadline(std::int64_t deadlineMs) {
  if (deadlineMs == deadline_) return;
  deadline_ = deadlineMs;
  refresh();
}

void InviteCardTimer::refresh() {
  if (!shown_) return;
  now_ = clock_->wallMs();
  arm();
}

void InviteCardTimer::setTickerEnabled(bool enabled) {
  tickerEnabled_ = enabled;
  refresh();
}

void InviteCardTimer::onLifecycle(bool resumed) {
  if (!shown_) return;
  foreground_ = resumed;
  if (resumed) {
    now_ = clock_->wallMs();
    if (rebuild_) rebuild_();
  }
  arm();
}

// Starts one wait towards the deadline, measured from now_, so now_ must be fresh before a wait
// begins. With 150000 ms left the waits are 60000, 60000 and 30000, each followed by a rebuild; at
// 0 no timer is started.
void InviteCardTimer::arm() {
  timer_->cancel();
  if (!shown_ || !foreground_ || !tickerEnabled_) return;
  const std::int64_t remaining = deadline_ - now_;
  if (remaining <= 0) return;
  timer_->start(std::min(remaining, kMaxArmMs), [this] {
    if (!shown_) return;
    now_ = clock_->wallMs();
    if (rebuild_) rebuild_();
    arm();
  });
}

}  // namespace tavo::ui::kit
