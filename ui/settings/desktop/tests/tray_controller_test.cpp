/*
 * Runs a TrayController on a virtual scheduler and a fake tray and checks the menus, icon
 * opacities, VPN commands and notices that come out. Scheduled rebuilds wait for the scheduler, so
 * a test requests one, calls settle() and then reads the newest recorded menu. Connects,
 * disconnects and node picks are kept as stored callbacks, which the test calls by hand to choose
 * both the outcome and the moment. Clicks are given by item key, so tests rebuild after changing
 * the mode and before clicking a node that only the new menu has.
 */
#include "ui/settings/desktop/tray_controller.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tavo::ui::settings {
namespace {

using bridges::TavoVpn;
using bridges::VpnCommandResult;

// The brackets set a translated text apart from its bare key, so a label that skipped the lookup
// fails its check.
std::string tr(const std::string& key) { return "[" + key + "]"; }

// Records what the controller sends to the system tray. Every menu is kept, so tests can count
// rebuilds as well as read the latest one.
struct FakeTray : TrayFacility {
  std::vector<double> icons;
  std::vector<TrayMenu> menus;
  std::function<void()> closeMenu;
  int popUps = 0, destroyed = 0;
  bool failMenu = false;
  void setIcon(double a) override { icons.push_back(a); }
  void setMenu(const TrayMenu& m) override {
    // Thrown before the menu is recorded, so menus.back() stays the last menu that was accepted.
    if (failMenu) throw std::runtime_error("menu refused");
    menus.push_back(m);
  }
  void popUp(std::function<void()> closed) override {
    ++popUps;
    // Kept instead of called: the menu counts as open until the test runs closeMenu.
    closeMenu = std::move(closed);
  }
  void destroy() override { ++destroyed; }
  // Needs at least one recorded menu, since back() on an empty vector is undefined. An item
  // without a key gives an empty string.
  std::string firstKey() const { return menus.back().items.front().key.value_or(""); }
  // Searches the top level of the newest menu only. The reference points into menus, so use it
  // before another menu is recorded.
  const TrayMenuItem& item(const std::string& key) const {
    for (const auto& it : menus.back().items)
      if (it.key == key) return it;
    throw std::runtime_error("no item " + key);
  }
};

VpnRegion region(std::string code, std::string name) {
  VpnRegion r;
  r.code = std::move(code);
  r.name = std::move(name);
  return r;
}

// The controller is declared last and so destroyed first, while the scheduler, the tray and the
// recording vectors it refers to still exist.
struct TrayControllerTest : ::testing::Test {
  home::VirtualScheduler sched;
  FakeTray tray;
  VpnSnapshot snap;
  bool signedIn = true, background = false, readFails = false;
  // The values are visible, minimised and focused, in that order, as the cases below use them.
  WindowState window{true, false, true};
  // Holds the window state taken when the icon is pressed. The controller gets a reference to it,
  // so it can both set and clear the copy.
  std::optional<WindowState> frozen;
  std::vector<bool> shown;
  // Three answers are possible: running, not running, and nullopt for a question that got no
  // boolean.
  std::optional<bool> tunnelRunning = false;
  std::vector<bool> synced;
  std::vector<TavoVpn::ConnectRequest> connects;
  std::function<void(VpnCommandResult)> connectDone;
  std::vector<TavoVpn::DisconnectRequest> disconnects;
  std::function<void(VpnCommandResult)> disconnectDone;
  std::vector<VpnMode> modes;
  struct Pick {
    OptimizeNodeSelectionScope lane;
    std::string app, code, label;
  };
  std::vector<Pick> picks;
  std::function<void(RegionSelectResult)> pickDone;
  std::vector<std::string> events, notices, attempts;
  std::vector<int> exits;
  std::unique_ptr<TrayController> c;

  void SetUp() override {
    snap.view.mode = VpnMode::advance;
    snap.connect.status = ConnectStatus::disconnected;
    snap.routing.effective = {true, true, true, true};
    snap.catalog.globalRegions = {region("US", "United States"), region("JP", "Japan")};
    snap.catalog.foreignRegions = {region("SG", "Singapore")};
    VpnApp app;
    app.name = "my_app";
    // Both the application name and the region code contain an underscore, so the key
    // app_node_my_app_FR_1 cannot be taken apart by splitting at underscores.
    app.regions = {region("US", "United States"), region("FR_1", "France one")};
    snap.catalog.apps = {app};
    snap.view.appCodes["my_app"] = "FR_1";
    TrayControllerDeps d{
        .scheduler = &sched,
        .facility = &tray,
        .snapshot = [this]() -> const VpnSnapshot& { return snap; },
        .signedIn = [this] { return signedIn; },
        .translate = tr,
        .readWindow =
            [this] {
              // Only the live read fails. lastWindow goes on answering, which gives the controller
              // something to fall back on.
              if (readFails) throw std::runtime_error("no window");
              return window;
            },
        .lastWindow = [this] { return window; },
        .frozenWindow = [this]() -> std::optional<WindowState>& { return frozen; },
        .inBackground = [this] { return background; },
        .showWindow = [this](bool s) { shown.push_back(s); },
        .tunnelStatus = [this](auto done) { done(tunnelRunning); },
        .syncConnectStatus = [this](bool r) { synced.push_back(r); },
        .connect =
            [this](const TavoVpn::ConnectRequest& r, auto done) {
              connects.push_back(r);
              // One slot, overwritten by each request, so connectDone always answers the latest
              // connect.
              connectDone = done;
            },
        .disconnect =
            [this](const TavoVpn::DisconnectRequest& r, auto done) {
              disconnects.push_back(r);
              disconnectDone = done;
            },
        .switchMode =
            [this](const TavoVpn::SwitchModeRequest& r, auto done) {
              modes.push_back(r.mode);
              // Answers inside the click, unlike connect, disconnect and select, so a mode switch
              // needs no second step in the tests.
              done(true);
            },
        .select =
            [this](OptimizeNodeSelectionScope lane, const std::string& app, const std::string& code,
                   const std::string& label, auto done) {
              picks.push_back({lane, app, code, label});
              pickDone = done;
            },
        .startAttempt =
            [this](const std::string& mode) {
              attempts.push_back("start " + mode);
              return std::make_shared<bridges::ConnectAttempt>();
            },
        .finishAttempt =
            [this](bridges::ConnectAttempt&, const VpnCommandResult& r) {
              attempts.push_back("finish " + valueName(r.outcome));
            },
        .failAttempt = [this](bridges::ConnectAttempt&,
                              const std::string& why) { attempts.push_back("fail " + why); },
        .track = [this](const std::string& e, const OrderedJson& p) { events.push_back(e + " " + p.dump()); },
        .postNotice = [this](const UiNotice& n) { notices.push_back(n.key); },
        .exitProcess = [this](int s) { exits.push_back(s); },
    };
    c = std::make_unique<TrayController>(std::move(d));
  }
  // Rebuilt and the menu set.
  void settle() { sched.runPosted(), sched.advance(0); }
  VpnCommandResult result(VpnOutcome o) {
    VpnCommandResult r;
    r.outcome = o;
    return r;
  }
};

TEST_F(TrayControllerTest, StartsSignedOutAndRebuildsOncePerTurn) {
  c->initTrayManager();
  // Present without a settle(): the first menu is set during the call itself.
  ASSERT_EQ(tray.menus.size(), 1u);
  // The first menu is the signed-out one even though signedIn is true here. The rebuild below
  // replaces it with one that starts with connect.
  EXPECT_EQ(tray.menus[0].items[0].label, "[please_log_in_first]");
  EXPECT_TRUE(tray.menus[0].items[0].disabled);
  // Three changes in one turn: one rebuild.
  c->scheduleTrayRebuild(false);
  c->scheduleTrayRebuild(false);
  c->scheduleTrayRebuild(false);
  settle();
  // One menu from initTrayManager plus one for the three requests together.
  EXPECT_EQ(tray.menus.size(), 2u);
  EXPECT_EQ(tray.firstKey(), "connect");
  EXPECT_TRUE(tray.icons.empty());  // no icon was asked for
  // Signed out after a rebuild: the "please_sign_in" hint.
  signedIn = false;
  c->scheduleTrayRebuild(false);
  settle();
  EXPECT_EQ(tray.menus.back().items[0].label, "[please_sign_in]");
}

TEST_F(TrayControllerTest, ARequestDuringARunningRebuildGivesOneMoreTurnAndKeepsTheIcon) {
  // The icon waits for "tunnel.status": its answer is held.
  auto held = std::make_shared<std::function<void(std::optional<bool>)>>();
  // The first controller goes before its replacement is built, because both would work on the same
  // scheduler and tray.
  c.reset();
  {
    // The tunnelStatus lambda copies the shared pointer, so the test and the controller use one
    // slot and the answer can be given long after the question.
    TrayControllerDeps dd{
        .scheduler = &sched,
        .facility = &tray,
        .snapshot = [this]() -> const VpnSnapshot& { return snap; },
        .signedIn = [] { return true; },
        .translate = tr,
        .readWindow = [this] { return window; },
        .lastWindow = [this] { return window; },
        .frozenWindow = [this]() -> std::optional<WindowState>& { return frozen; },
        .inBackground = [] { return false; },
        .showWindow = [](bool) {},
        .tunnelStatus = [held](auto done) { *held = done; },
        .syncConnectStatus = [this](bool r) { synced.push_back(r); },
        .connect = [](const bridges::TavoVpn::ConnectRequest&, auto) {},
        .disconnect = [](const bridges::TavoVpn::DisconnectRequest&, auto) {},
        .switchMode = [](const bridges::TavoVpn::SwitchModeRequest&, auto) {},
        .select = [](OptimizeNodeSelectionScope, const std::string&, const std::string&, const std::string&,
                     auto) {},
        .startAttempt = [](const std::string&) { return std::make_shared<bridges::ConnectAttempt>(); },
        .finishAttempt = [](bridges::ConnectAttempt&, const bridges::VpnCommandResult&) {},
        .failAttempt = [](bridges::ConnectAttempt&, const std::string&) {},
        .track = [](const std::string&, const OrderedJson&) {},
        .postNotice = [](const UiNotice&) {},
        .exitProcess = [](int) {},
    };
    c = std::make_unique<TrayController>(std::move(dd));
  }
  int loops = 0;
  // Starts at once, without a scheduler turn, and stops at the tunnel question. The callback
  // counts how often the whole loop finishes.
  c->refreshTrayNow([&] { ++loops; });
  EXPECT_TRUE(c->rebuilding());
  c->scheduleTrayRebuild(false);  // absorbed by the running loop
  c->scheduleTrayRebuild(false);
  // The running loop only remembers the requests. No timer is set for them.
  EXPECT_EQ(sched.liveTimers(), 0u);
  (*held)(true);
  // One icon for two menu turns: the requests made meanwhile did not ask for an icon, so the extra
  // turn sets only the menu.
  EXPECT_EQ(tray.icons, (std::vector<double>{1.0}));
  EXPECT_EQ(synced, (std::vector<bool>{true}));
  EXPECT_EQ(tray.menus.size(), 2u);  // the first turn and exactly one more
  EXPECT_FALSE(c->rebuilding());
  // Reported once, after the extra turn, and not once per turn.
  EXPECT_EQ(loops, 1);
  // A menu-only request followed by an icon request in the same turn refreshes the icon.
  c->scheduleTrayRebuild(false);
  c->scheduleTrayRebuild(true);
  c->scheduleTrayRebuild(false);
  settle();
  ASSERT_TRUE(*held);
  (*held)(std::nullopt);  // no boolean answer: half opacity, no sync
  EXPECT_EQ(tray.icons.back(), 0.5);
  // Still the one sync from the earlier true answer.
  EXPECT_EQ(synced.size(), 1u);
}

TEST_F(TrayControllerTest, NoRebuildWhileTheMenuIsOpenThenOneAfterItCloses) {
  c->initTrayManager();
  window = {true, false, false};  // visible without focus: still "hide_window"
  // Freezes the window state. Pressing the icon can itself change the window's focus, so the state
  // is taken before the menu opens.
  c->onIconPressed();
  window = {true, true, false};  // the press minimised nothing, but the live state changed
  c->onIconReleased();
  settle();
  ASSERT_EQ(tray.popUps, 1);
  EXPECT_TRUE(c->menuOpen());
  EXPECT_EQ(tray.item("toggle_window").label, "[hide_window]");  // the state at the press
  // Taken with the menu open. The request that follows must not change the count until closeMenu
  // has run.
  const auto menus = tray.menus.size();
  c->scheduleTrayRebuild(false);
  settle();
  EXPECT_EQ(tray.menus.size(), menus);
  c->onIconReleased();  // a second pop-up while open does nothing
  EXPECT_EQ(tray.popUps, 1);
  tray.closeMenu();
  settle();
  EXPECT_FALSE(c->menuOpen());
  // The request held back while the menu was open leads to exactly one rebuild.
  EXPECT_EQ(tray.menus.size(), menus + 1);
  // The window item hides the window when it is visible and not minimised.
  window = {true, false, false};
  c->onIconPressed();
  c->onIconReleased();
  settle();
  tray.closeMenu();
  c->handleTrayMenuItemClick("toggle_window");
  EXPECT_EQ(shown, (std::vector<bool>{false}));
  // A failing live read when opening uses the coordinator's last snapshot.
  readFails = true;
  window = {false, false, false};
  // No press came before this release, so there is no frozen copy and the state has to be read
  // now. That read throws, and lastWindow supplies the hidden window.
  c->onIconReleased();
  settle();
  EXPECT_EQ(tray.item("toggle_window").label, "[display_window]");
  tray.closeMenu();
  c->handleTrayMenuItemClick("toggle_window");  // no frozen copy and no live state: logged
  EXPECT_EQ(shown.size(), 1u);
}

TEST_F(TrayControllerTest, BreathingRunsBetween03And10Every50ms) {
  snap.connect.status = ConnectStatus::connecting;
  c->refreshTrayNow();
  EXPECT_TRUE(c->breathing());
  // The opacity starts at 0.3 and moves by 0.05 per tick, so the first tick gives 0.35.
  sched.advance(50);
  EXPECT_DOUBLE_EQ(tray.icons.back(), 0.35);
  // Thirteen more ticks add 0.65 to 0.35 and reach the top at 1.0. The next tick already goes
  // down.
  sched.advance(50 * 13);
  EXPECT_DOUBLE_EQ(tray.icons.back(), 1.0);
  sched.advance(50);
  EXPECT_DOUBLE_EQ(tray.icons.back(), 0.95);
  sched.advance(50 * 13);
  EXPECT_DOUBLE_EQ(tray.icons.back(), 0.3);
  // The ticks add up as 1 + 13 + 1 + 13 = 28, so starting the animation sends no icon of its own.
  EXPECT_EQ(tray.icons.size(), 28u);  // one full cycle: 1.4 s
  // Many cycles do not drift.
  sched.advance(50 * 28 * 20);
  EXPECT_DOUBLE_EQ(tray.icons.back(), 0.3);
  // Connected in the background: full opacity at once, animation stopped.
  snap.connect.status = ConnectStatus::connected;
  background = true;
  c->refreshTrayNow();
  EXPECT_FALSE(c->breathing());
  EXPECT_DOUBLE_EQ(tray.icons.back(), 1.0);
  // This path takes the opacity from the connect status and writes no tunnel answer back to it.
  EXPECT_TRUE(synced.empty());
}

TEST_F(TrayControllerTest, ConnectFromTheTray) {
  // Builds the signed-in menu first, so that the connect item exists when it is clicked.
  c->scheduleTrayRebuild(false);
  settle();
  c->handleTrayMenuItemClick("connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].source, VpnCommandSource::tray);
  // The flags are told apart by position only. Index 4 marks a user's click: it is true here and
  // false for the connect that follows a node pick.
  EXPECT_EQ(connects[0].flags, (std::array<bool, 6>{false, true, false, true, true, true}));
  // The snapshot still says disconnected, so the animation starts from the click itself and runs
  // until the result arrives.
  EXPECT_TRUE(c->breathing());
  EXPECT_EQ(attempts, (std::vector<std::string>{"start advance"}));
  connectDone(result(VpnOutcome::failed));
  EXPECT_EQ(notices, (std::vector<std::string>{"connection_failed_message"}));
  EXPECT_EQ(attempts.back(), "finish failed");
  EXPECT_FALSE(c->breathing());
  // Cancelled or unavailable after a user's click: no notice.
  c->handleTrayMenuItemClick("connect");
  connectDone(result(VpnOutcome::unavailable));
  c->handleTrayMenuItemClick("connect");
  connectDone(result(VpnOutcome::cancelled));
  EXPECT_EQ(notices.size(), 1u);
  // While connecting or connected the item does nothing.
  snap.connect.status = ConnectStatus::connecting;
  // Drains what the clicks above may have left posted, so the count taken next can change only if
  // the ignored click causes a rebuild.
  settle();
  const auto menus = tray.menus.size();
  c->handleTrayMenuItemClick("connect");
  settle();
  // The three are the failed, the unavailable and the cancelled attempt. The click while
  // connecting added none.
  EXPECT_EQ(connects.size(), 3u);
  EXPECT_EQ(tray.menus.size(), menus);
}

TEST_F(TrayControllerTest, DisconnectModesAndQuit) {
  snap.connect.status = ConnectStatus::connected;
  c->scheduleTrayRebuild(false);
  settle();
  c->handleTrayMenuItemClick("disconnect");
  ASSERT_EQ(disconnects.size(), 1u);
  // The reason separates this click from quitting, which disconnects with appExit.
  EXPECT_EQ(disconnects[0].reason, VpnStopReason::tray);
  EXPECT_EQ(disconnects[0].statusAfter, VpnStatusWriteback::disconnectedZeroTime);
  disconnectDone(result(VpnOutcome::done));
  // The active mode does nothing; the other one switches and rebuilds.
  c->handleTrayMenuItemClick("smart_mode");
  EXPECT_TRUE(modes.empty());
  c->handleTrayMenuItemClick("global_mode");
  EXPECT_EQ(modes, (std::vector<VpnMode>{VpnMode::global}));
  // Quit with a failing disconnect: exit 0 without destroying the tray item first.
  c->handleTrayMenuItemClick("exit_app");
  EXPECT_EQ(disconnects.back().reason, VpnStopReason::appExit);
  // Exiting waits for the disconnect to end, but not for it to succeed, so a failed stop cannot
  // keep the application running.
  disconnectDone(result(VpnOutcome::failed));
  EXPECT_EQ(exits, (std::vector<int>{0}));
  EXPECT_EQ(tray.destroyed, 0);
  // Quitting a second time works here only because the fake exitProcess records the code and
  // returns.
  c->handleTrayMenuItemClick("exit_app");
  disconnectDone(result(VpnOutcome::done));
  EXPECT_EQ(exits, (std::vector<int>{0, 0}));
  EXPECT_EQ(tray.destroyed, 1);
}

TEST_F(TrayControllerTest, NodePicksPerLane) {
  // The global nodes are in the menu of the global mode.
  snap.view.mode = VpnMode::global;
  // Makes JP the checked node, so clicking it asks for no change while US does.
  snap.view.globalCode = "JP";
  c->scheduleTrayRebuild(false);
  settle();
  c->handleTrayMenuItemClick("global_node_JP");  // already selected
  EXPECT_TRUE(picks.empty());
  c->handleTrayMenuItemClick("global_node_US");
  ASSERT_EQ(picks.size(), 1u);
  EXPECT_EQ(picks[0].lane, OptimizeNodeSelectionScope::global);
  EXPECT_EQ(picks[0].label, "United States");
  // The client value is the lane and the region code joined by a hyphen.
  EXPECT_EQ(events.back(), R"(user_switch_region {"client_value":"global-US","a_b_test":"tray"})");
  pickDone(RegionSelectResult::selected);  // disconnected at the click: connects
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_FALSE(connects[0].flags[4]);  // not user-initiated
  connectDone(result(VpnOutcome::done));
  // The foreign and application nodes are in the menu of the smart mode.
  snap.view.mode = VpnMode::advance;
  c->scheduleTrayRebuild(false);
  settle();
  // The application's checked entry again: back to "ready"; its code keeps its '_'.
  c->handleTrayMenuItemClick("app_node_my_app_FR_1");
  ASSERT_EQ(picks.size(), 2u);
  EXPECT_EQ(picks[1].lane, OptimizeNodeSelectionScope::app);
  EXPECT_EQ(picks[1].app, "my_app");
  EXPECT_EQ(picks[1].code, "ready");
  EXPECT_EQ(picks[1].label, "[home_app_not_accelerated]");
  c->handleTrayMenuItemClick("app_node_my_app_US");
  EXPECT_EQ(picks[2].code, "US");
  // While connected a pick only selects.
  snap.connect.status = ConnectStatus::connected;
  c->handleTrayMenuItemClick("foreign_node_SG");
  // The status is connected by now, so a successful pick does not start a connect and the count
  // stays at 1.
  pickDone(RegionSelectResult::selected);
  EXPECT_EQ(connects.size(), 1u);
  // Unknown keys do nothing.
  c->handleTrayMenuItemClick("app_node_nope_US");
  // The four picks are US in the global lane, ready and US for my_app, and SG. The unknown
  // application added none.
  EXPECT_EQ(picks.size(), 4u);
}

TEST_F(TrayControllerTest, FailuresAreLoggedAndTheControllerGoesOn) {
  c->scheduleTrayRebuild(false);
  settle();
  tray.failMenu = true;
  // With this status a rebuilt menu would start with disconnect, so finding connect below proves
  // that the refused menu was not stored.
  snap.connect.status = ConnectStatus::connected;
  c->scheduleTrayRebuild(false);
  settle();
  EXPECT_EQ(c->lastMenu().items.front().key, "connect");  // the previous menu stays
  tray.failMenu = false;
  // A refused menu is not retried here by itself. The new state appears after the next request.
  c->scheduleTrayRebuild(false);
  settle();
  EXPECT_EQ(tray.firstKey(), "disconnect");
  c->dispose();
  EXPECT_EQ(tray.destroyed, 1);
  // A request after dispose() sets no timer, so nothing runs later against the destroyed tray
  // item.
  c->scheduleTrayRebuild(true);
  settle();
  EXPECT_EQ(sched.liveTimers(), 0u);
}

}  // namespace
}  // namespace tavo::ui::settings
