/*
 * Carries notices to the screens and derives small pieces of UI state from the larger stores. The
 * bus hands an event straight to its listener, or queues it and drains the queue in a later flush;
 * one flag keeps new events behind the waiting ones. The two derived stores subscribe to their
 * sources on construction and recompute from there. The network-lock switch is a chain of
 * callbacks: set, read back, show what was read, then report.
 */
#include "ui/shell/shell_stores.hpp"

#include "ui/shell/stores.hpp"
#include "ui/shell/vpn_stores.hpp"

#include <algorithm>
#include <utility>

namespace tavo::ui {

void UiEventBus::append(const UiEvent& e) {
  // At the limit the oldest event gives way: with 64 waiting, the 65th pushes out the first.
  if (pending_.size() >= kMaxPending) pending_.erase(pending_.begin());
  pending_.push_back(e);
}

bool UiEventBus::postUiEvent(const UiEvent& event, bool queueWhenNoListener) {
  if (closed_) return false;
  if (listener_) {
    // While a flush is due or running, a new event joins the queue, since direct delivery would
    // overtake older ones.
    if (flushScheduled_) append(event);
    else listener_(event);
    return true;
  }
  if (queueWhenNoListener) append(event);
  // False means that no listener took the event, even when it was queued.
  return false;
}

void UiEventBus::listen(Listener l) {
  if (closed_) return;
  listener_ = std::move(l);
  // A flush already scheduled will serve the new listener too, as flush() reads listener_ only
  // when it runs.
  if (pending_.empty() || flushScheduled_ || !later_) return;
  flushScheduled_ = true;
  // The scheduled call may outlive the bus; the weak pointer expires with alive_ and keeps the
  // callback from touching a dead object.
  std::weak_ptr<char> alive = alive_;
  later_([this, alive] {
    if (alive.expired()) return;
    flush();
  });
}

void UiEventBus::flush() {
  // The flag is cleared on scope exit, so a listener that throws cannot leave the bus queueing
  // forever.
  struct Clear {
    bool& flag;
    ~Clear() { flag = false; }
  } clear{flushScheduled_};
  while (!pending_.empty() && !closed_ && listener_) {
    UiEvent n = std::move(pending_.front());
    pending_.erase(pending_.begin());
    // The event is already off the queue and the listener is copied, so the handler may post,
    // unlisten or dispose during the call. Events it posts are appended and reached by this same
    // loop.
    auto l = listener_;
    l(n);
  }
}

void UiEventBus::unlisten() { listener_ = nullptr; }

void UiEventBus::dispose() {
  pending_.clear();
  listener_ = nullptr;
  closed_ = true;
}

TopTipStore::TopTipStore(StoreTimer& timer, VpnSnapshotStore& snapshot) : Store(TopTipStatus::off), timer_(timer) {
  // The lambda keeps the last counter seen. A snapshot with an unchanged counter is ignored even
  // if the status differs; a step from 3 to 4 sets the tip from the current status.
  counter_ = snapshot.subscribe([this, counter = snapshot.state().connect.topTipCounter](const VpnSnapshot& s) mutable {
    if (s.connect.topTipCounter == std::exchange(counter, s.connect.topTipCounter)) return;
    set(s.connect.status == ConnectStatus::connected ? TopTipStatus::on : TopTipStatus::off);
  });
}

TopTipStore::~TopTipStore() {
  // Unsubscribing comes first, so that no snapshot change can start the timer again after it is
  // cancelled.
  counter_.reset();
  timer_.cancel();
}

void TopTipStore::set(TopTipStatus s) {
  if (s != TopTipStatus::on) {
    timer_.cancel();
    if (state() != s) replace(s);
    return;
  }
  // Setting "on" while "ready" goes back to "on" and starts a new wait of 10,000 ms.
  if (state() != TopTipStatus::on) replace(TopTipStatus::on);
  timer_.start(kReadyAfterMs, [this] {
    if (state() == TopTipStatus::on) replace(TopTipStatus::ready);
  });
}

// For user 7 with 7 in the onboarding list and the feature on, settings that belong to user 5 give
// none; settings of user 7 give due when their list is empty and stale when it is not.
AppLibraryOnboardingCheck appLibraryOnboardingCheck(std::int64_t userId, bool featureOn,
                                                    const std::vector<std::int64_t>& onboardingUserIds,
                                                    std::int64_t settingsUserId, bool settingsListEmpty) {
  if (userId < 1 || !featureOn) return AppLibraryOnboardingCheck::none;
  if (std::find(onboardingUserIds.begin(), onboardingUserIds.end(), userId) == onboardingUserIds.end())
    return AppLibraryOnboardingCheck::none;
  if (settingsUserId != userId) return AppLibraryOnboardingCheck::none;
  return settingsListEmpty ? AppLibraryOnboardingCheck::due : AppLibraryOnboardingCheck::stale;
}

AppLibraryOnboardingCheckStore::AppLibraryOnboardingCheckStore(AuthStore& auth, UiPrefsStore& uiPrefs,
                                                               VpnSnapshotStore& snapshot)
    : Store(AppLibraryOnboardingCheck::none), auth_(auth), uiPrefs_(uiPrefs), snapshot_(snapshot) {
  // The base starts at none because compute() reads the reference members, which are initialised
  // after it.
  Store::replace(compute());
  feeds_[0] = auth_.subscribe([this](const AuthState&) { update(); });
  feeds_[1] = uiPrefs_.subscribe([this](const UiPrefsState&) { update(); });
  feeds_[2] = snapshot_.subscribe([this](const VpnSnapshot&) { update(); });
}

AppLibraryOnboardingCheck AppLibraryOnboardingCheckStore::compute() const {
  const AuthState& a = auth_.state();
  const VpnSnapshot& s = snapshot_.state();
  // A signed-out state passes id 0, which the check turns into none whatever user id is still
  // stored.
  return appLibraryOnboardingCheck(a.signedIn() ? a.userId : 0, s.routing.effective.apps,
                                   uiPrefs_.state().appLibraryOnboardingUserIdList, s.view.viewCounter,
                                   s.catalog.apps.empty());
}

void AppLibraryOnboardingCheckStore::update() {
  const AppLibraryOnboardingCheck next = compute();
  if (next != state()) replace(next);
}

}  // namespace tavo::ui

namespace tavo::ui {

// The hooks are captured by value, so the callbacks may run after the caller's deps are gone.
void switchNetworkLock(const NetworkLockDeps& d, bool value, std::function<void(std::optional<std::string>)> done) {
  auto finish = [d, done](std::optional<std::string> error) {
    d.showLoading(false);
    if (done) done(std::move(error));
  };
  // Only turning the lock on needs a sign-in. A refusal changes nothing and reports no error, so
  // done without a text does not prove that the lock is on.
  if (value && !d.requireSignedIn()) {
    if (done) done(std::nullopt);
    return;
  }
  d.showLoading(true);
  // Whatever the set answered, the switch ends at what the host then reports (off when the
  // host cannot say), never at the wished value.
  d.setNetworkLock(value, [d, finish](std::optional<std::string> setError) {
    d.isNetworkLock([d, finish, setError](std::optional<bool> v, std::string readError) {
      d.setNetworkLockChecked(v.value_or(false));
      // The set's error takes precedence over a read error, but the switch has already been moved
      // to the value read back.
      if (setError) return finish(setError);
      if (!v) return finish(readError.empty() ? std::string("isNetworkLock gave no boolean") : readError);
      finish(std::nullopt);
    });
  });
}

}  // namespace tavo::ui
