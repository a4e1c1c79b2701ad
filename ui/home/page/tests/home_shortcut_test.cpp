/*
 * Drives `HomeShortcutRunner` against a fake page and checks which operations it asks for and in
 * what order, then checks what `showTipToast` posts on the event bus. A test puts an action into
 * `pending` and notifies the runner, runs the frame callbacks and then releases the waiting steps,
 * while the page writes the operations into one log. Because an action is spread over these
 * callbacks, a test can change the page, add a second action or destroy the runner in between. The
 * page is declared before the runner and outlives it.
 */
#include "ui/home/page/home_shortcut.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <vector>

namespace tavo::ui::home {
namespace {

// A page whose asynchronous steps (refresh, disconnect, mode switch, preload) wait until the
// test releases them, recording every operation in order.
struct FakePage : HomeShortcutPort {
  bool shown = true, signedIn_ = true;
  std::optional<std::string> pending;
  // The table below clears the second flag to withdraw "fast" and the fourth to withdraw per-app
  // routing.
  RoutingFeatures features{true, true, true, true};
  ConnectStatus status = ConnectStatus::disconnected;
  std::optional<VpnMode> mode = VpnMode::global;
  std::vector<std::string> apps{"org.app"};
  std::vector<std::string> log;
  std::deque<std::function<void()>> waits;  // refresh, disconnect, switch, preload
  std::deque<std::function<void()>> frames;
  bool throwOnRefresh = false;

  bool pageShown() override { return shown; }
  // Taking empties the slot and peeking does not, so `pending` shows whether the runner has
  // started an action or left it waiting.
  std::optional<std::string> takePending() override { return std::exchange(pending, std::nullopt); }
  std::optional<std::string> peekPending() override { return pending; }
  bool signedIn() override { return signedIn_; }
  void goLocation(const std::string& l) override { log.push_back("go " + l); }
  RoutingFeatures routingFeatures() override { return features; }
  void awaitPreload(std::function<void()> done) override {
    log.push_back("preload");
    waits.push_back(std::move(done));
  }
  bool hasApp(const std::string& id) override {
    for (const auto& a : apps)
      if (a == id) return true;
    return false;
  }
  void openAppRoutes(const std::string& id) override { log.push_back("routes " + id); }
  void disconnectFromHome(std::function<void()> done) override {
    log.push_back("disconnect");
    waits.push_back(std::move(done));
  }
  void refreshConnection(std::function<void()> done) override {
    // Thrown before the entry is logged and the callback kept, so a failed refresh leaves neither
    // a log line nor a step to release.
    if (throwOnRefresh) throw std::runtime_error("vpn domain unavailable");
    log.push_back("refresh");
    waits.push_back(std::move(done));
  }
  ConnectStatus connectStatus() override { return status; }
  void clickConnect() override { log.push_back("connect"); }
  std::optional<VpnMode> vpnMode() override { return mode; }
  void switchMode(VpnMode m, std::function<void()> done) override {
    log.push_back(std::string("switch ") + (m == VpnMode::global ? "global" : "advance"));
    waits.push_back(std::move(done));
  }
  void bumpRevision() override { log.push_back("revision"); }
  void errorNotice(const std::string& key) override { log.push_back("notice " + key); }
  void afterFrame(std::function<void()> fn) override { frames.push_back(std::move(fn)); }

  // There is a single slot, so a new action overwrites one that is still waiting.
  void put(const std::string& a, HomeShortcutRunner& r) {
    pending = a;
    r.onPendingChanged();
  }
  void frame() {
    // The queue is moved out first, so a callback that adds another one does not change the deque
    // being walked.
    auto f = std::move(frames);
    for (auto& fn : f) fn();
  }
  void release() {
    ASSERT_FALSE(waits.empty());
    // Taken off the queue before it runs, because a step may queue its follow-up, as a refresh
    // does when it leads to a mode switch. `releaseAll` keeps going until those are done too.
    auto fn = std::move(waits.front());
    waits.pop_front();
    fn();
  }
  void releaseAll() {
    while (!waits.empty()) release();
  }
};

using Log = std::vector<std::string>;

// "connect", "fast", "safe" and unknown text refresh the connection first and decide on the fresh
// state. With "fast" from global the refresh ends, the switch to advance waits in turn, and the
// revision is bumped once that ends. "disconnect" skips the refresh, and "app:" waits for the
// preload instead. Signed out, "fast" goes to the login after its refresh, but "app:" goes there
// at once.
TEST(HomeShortcutRunner, EachActionThroughTheHomesOwnOperations) {
  struct Case {
    const char* name;
    std::string action;
    ConnectStatus status;
    std::optional<VpnMode> mode;
    RoutingFeatures features;
    bool signedIn;
    Log want;
  } cases[] = {
      {"connect while disconnected", "connect", ConnectStatus::disconnected, VpnMode::global, {true, true, true, true}, true,
       {"refresh", "connect"}},
      {"connect while connected", "connect", ConnectStatus::connected, VpnMode::global, {true, true, true, true}, true,
       {"refresh"}},
      {"disconnect", "disconnect", ConnectStatus::connected, VpnMode::global, {true, true, true, true}, true,
       {"disconnect"}},
      {"fast from safe", "fast", ConnectStatus::connected, VpnMode::global, {true, true, true, true}, true,
       {"refresh", "switch advance", "revision"}},
      {"safe from fast", "safe", ConnectStatus::disconnected, VpnMode::advance, {true, true, true, true}, true,
       {"refresh", "switch global", "revision"}},
      {"fast already fast", "fast", ConnectStatus::disconnected, VpnMode::advance, {true, true, true, true}, true,
       {"refresh"}},
      {"fast while connecting", "fast", ConnectStatus::connecting, VpnMode::global, {true, true, true, true}, true,
       {"refresh"}},
      {"fast not offered", "fast", ConnectStatus::disconnected, VpnMode::global, {true, false, true, true}, true,
       {"refresh"}},
      {"fast signed out", "fast", ConnectStatus::disconnected, VpnMode::global, {true, true, true, true}, false,
       {"refresh", "go /login"}},
      {"app in the list", "app:org.app", ConnectStatus::disconnected, VpnMode::advance, {true, true, true, true}, true,
       {"preload", "routes org.app"}},
      {"app not in the list", "app:org.other", ConnectStatus::disconnected, VpnMode::advance, {true, true, true, true},
       true, {"preload"}},
      {"app without per-app routing", "app:org.app", ConnectStatus::disconnected, VpnMode::advance,
       {true, true, true, false}, true, {"preload"}},
      {"app signed out", "app:org.app", ConnectStatus::disconnected, VpnMode::advance, {true, true, true, true}, false,
       {"go /login"}},
      {"unknown text", "reboot", ConnectStatus::disconnected, VpnMode::global, {true, true, true, true}, true,
       {"refresh"}},
  };
  for (const auto& c : cases) {
    FakePage page;
    page.status = c.status;
    page.mode = c.mode;
    page.features = c.features;
    page.signedIn_ = c.signedIn;
    HomeShortcutRunner runner(page);
    page.put(c.action, runner);
    EXPECT_TRUE(page.log.empty()) << c.name << ": runs only after the frame";
    page.frame();
    page.releaseAll();
    EXPECT_EQ(page.log, c.want) << c.name;
    EXPECT_FALSE(page.pending) << c.name << ": taken out of the provider";
    EXPECT_FALSE(runner.shortcutRunning()) << c.name;
  }
}

TEST(HomeShortcutRunner, OneAtATimeButDisconnectGoesAhead) {
  FakePage page;
  page.status = ConnectStatus::disconnected;
  HomeShortcutRunner runner(page);
  page.put("connect", runner);
  page.frame();
  ASSERT_TRUE(runner.shortcutRunning());
  EXPECT_EQ(page.log, (Log{"refresh"}));

  // A second action waits while the first runs.
  page.put("fast", runner);
  page.frame();
  EXPECT_EQ(page.log, (Log{"refresh"}));
  EXPECT_EQ(page.pending, "fast");

  // A disconnect takes "fast"'s place and is carried out at once, keeping the running flag.
  page.put("disconnect", runner);
  page.frame();
  EXPECT_EQ(page.log, (Log{"refresh", "disconnect"}));
  // Steps are released oldest first, so the connect's refresh comes before the disconnect. The
  // flag falls with the connect although the disconnect is still waiting.
  page.release();  // the connect's refresh ends: connect
  EXPECT_EQ(page.log, (Log{"refresh", "disconnect", "connect"}));
  EXPECT_FALSE(runner.shortcutRunning());
  page.release();  // the disconnect ends; it did not own the flag
  EXPECT_FALSE(runner.shortcutRunning());

  // A waiting action runs when the running one finishes.
  page.log.clear();
  page.mode = VpnMode::global;
  page.put("safe", runner);
  page.frame();
  page.put("fast", runner);
  page.frame();
  EXPECT_EQ(page.log, (Log{"refresh"}));
  // "fast" starts inside this call with no further frame, since the frame callback for it has
  // already run while "safe" was busy.
  page.release();  // "safe" is the mode already: done, then "fast" starts
  EXPECT_EQ(page.log, (Log{"refresh", "refresh"}));
  page.releaseAll();
  EXPECT_EQ(page.log, (Log{"refresh", "refresh", "switch advance", "revision"}));
  EXPECT_FALSE(runner.shortcutRunning());
}

TEST(HomeShortcutRunner, APageOffScreenRunsNothingAndAFailureShowsOneNotice) {
  FakePage page;
  HomeShortcutRunner runner(page);
  page.shown = false;
  page.put("connect", runner);
  page.frame();
  EXPECT_TRUE(page.log.empty());
  EXPECT_EQ(page.pending, "connect") << "left for the page once it shows";

  // The page leaves the screen while the action waits for the connection's state.
  page.shown = true;
  // Setting `shown` on the fake tells the runner nothing, so the test notifies it again.
  runner.onPendingChanged();
  page.frame();
  page.shown = false;
  // The page is checked again after the wait: the action ends without a `connect`, and the flag
  // must still be cleared or later actions would be held up.
  page.release();
  EXPECT_EQ(page.log, (Log{"refresh"}));
  EXPECT_FALSE(runner.shortcutRunning());

  page.shown = true;
  page.throwOnRefresh = true;
  page.put("connect", runner);
  page.frame();
  // The `refresh` entry is left from the part above, as the log is not cleared. The failed attempt
  // adds just the notice.
  EXPECT_EQ(page.log, (Log{"refresh", "notice notice_failed_please_try_again"}));
  EXPECT_FALSE(runner.shortcutRunning());
}

TEST(HomeShortcutRunner, ARunnerGoneBeforeItsWaitEndsDoesNothing) {
  FakePage page;
  {
    HomeShortcutRunner runner(page);
    page.put("connect", runner);
    page.frame();
  }
  // The refresh callback is still in the page's queue after the runner is destroyed. Calling it
  // must neither use the runner nor go on to `connect`.
  page.releaseAll();
  EXPECT_EQ(page.log, (Log{"refresh"}));
}

TEST(TipToast, PostsATipToastEvenWithAnEmptyText) {
  // The bus gets a function that runs its work at once, so no queue has to be drained before the
  // checks.
  UiEventBus bus([](std::function<void()> fn) { fn(); });
  std::vector<UiNotice> got;
  bus.listen([&](const UiEvent& e) {
    if (const auto* n = std::get_if<UiNotice>(&e)) got.push_back(*n);
  });
  showTipToast(bus, "Copied");
  showTipToast(bus, "");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message, "Copied");
  EXPECT_EQ(got[0].category, "tip");
  EXPECT_EQ(got[0].presentation, "toast");
  // An empty text is posted like any other; it is not dropped.
  EXPECT_EQ(got[1].message, "");
  EXPECT_EQ(got[1].presentation, "toast");
}

}  // namespace
}  // namespace tavo::ui::home
