// The home's texts and looks, the traffic card's intake and the connect controller of both
// connect controls, against a scripted port.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ui/home/page/home_connect.hpp"
#include "ui/home/page/home_texts.hpp"

namespace tavo::ui::home {
namespace {

using bridges::VpnCommandResult;

// Whole seconds are cut, not rounded, so 999 ms still reads zero. Hours don't wrap into days: 100
// * 3'600'000 ms reads 100 hours, with a third digit.
TEST(HomeTexts, ElapsedTime) {
  const std::int64_t t0 = 1'700'000'000'000;
  struct Case { std::optional<std::int64_t> start; std::int64_t now; const char* want; };
  const Case cases[] = {
      {t0, t0, "00:00:00"},
      {t0, t0 + 999, "00:00:00"},
      {t0, t0 + 3'599'000, "00:59:59"},
      {t0, t0 + 3'600'000, "01:00:00"},
      {t0, t0 + 100LL * 3'600'000, "100:00:00"},
      {std::nullopt, t0, "00:00:00"},   // no connected-since: never a figure from year 0
      {t0 + 5000, t0, "00:00:00"},      // a start after now
  };
  // The message prints the distance of now from t0 in ms, which tells the failing row.
  for (const auto& c : cases) EXPECT_EQ(formatElapsedTime(c.start, c.now), c.want) << c.now - t0;
}

TEST(HomeTexts, RateFormat) {
  // One Mbps in MiB per second, about 0.1192. The rows near the unit change are scaled by it:
  // 0.99996 Mbps is 999.96 Kbps, which one decimal would round to 1000.0, so it must already read
  // as Mbps; 999.94 still rounds down to 999.9.
  const double mibPerMbps = 1'000'000.0 / (1048576.0 * 8.0);
  struct Case { std::optional<double> rate; const char* unit; const char* value; };
  const Case cases[] = {
      {0.5, "Mbps", "4.19"},
      {0.1, "Kbps", "838.9"},
      {0.0, "Kbps", "0.0"},
      {-1.0, "Mbps", "--"},
      {std::nullopt, "Mbps", "--"},
      {std::numeric_limits<double>::quiet_NaN(), "Mbps", "--"},
      {std::numeric_limits<double>::infinity(), "Mbps", "--"},
      {0.11920928955078125, "Mbps", "1.00"},   // exactly 125000 bytes per second
      {0.99996 * mibPerMbps, "Mbps", "1.00"},  // rounds up: never "1000.0 Kbps"
      {0.99994 * mibPerMbps, "Kbps", "999.9"},
      {1250.0, "Mbps", "10485.76"},
  };
  for (const auto& c : cases) {
    const RateText r = formatRate(c.rate);
    // A missing rate prints as -99, a value no row uses.
    EXPECT_EQ(r.unit, c.unit) << (c.rate ? *c.rate : -99);
    EXPECT_EQ(r.value, c.value) << (c.rate ? *c.rate : -99);
  }
  EXPECT_EQ(formatSessionAmount(12.34), "12.3");
  EXPECT_EQ(formatSessionAmount(std::nullopt), "--");
}

// Starts from the idle button with all conditions for the key hint met, then changes one argument
// at a time, so a failing line points at the condition that broke.
TEST(HomeTexts, ConnectButtonLookByStatus) {
  auto off = connectButtonLook(ConnectStatus::disconnected, 0, false, true, true);
  EXPECT_EQ(off.labelKey, "connect");
  EXPECT_EQ(off.background, kAccentGreen);
  EXPECT_EQ(off.labelColor, 0xFF000000u);
  EXPECT_TRUE(off.showKeyHint);
  EXPECT_EQ(off.height, 50);
  EXPECT_FALSE(connectButtonLook(ConnectStatus::disconnected, 0, false, false, true).showKeyHint);  // not hovered
  // The hint needs a second argument of exactly 0; even 0.01 hides it.
  EXPECT_FALSE(connectButtonLook(ConnectStatus::disconnected, 0.01, false, true, true).showKeyHint);
  EXPECT_FALSE(connectButtonLook(ConnectStatus::disconnected, 0, false, true, false).showKeyHint);  // not the desktop home
  auto busy = connectButtonLook(ConnectStatus::connecting, 0, false, true, true);
  EXPECT_EQ(busy.labelKey, "vpn_connecting");
  EXPECT_TRUE(busy.pulsing);
  EXPECT_FALSE(busy.showKeyHint);
  auto on = connectButtonLook(ConnectStatus::connected, 0, false, true, true);
  EXPECT_EQ(on.labelKey, "disconnect");
  EXPECT_EQ(on.labelColor, 0xFFFFFFFFu);
  EXPECT_TRUE(on.showCounter);
  EXPECT_EQ(on.height, 54);
  // The second and third arguments decide the height together. At 1 with the third false, the
  // connected button shrinks from 54 to 34; with it true, it stays at 54, while the disconnected
  // one goes from 50 to 44.
  EXPECT_EQ(connectButtonLook(ConnectStatus::connected, 1, false, false, true).height, 34);
  EXPECT_EQ(connectButtonLook(ConnectStatus::connected, 1, true, false, true).height, 54);
  EXPECT_EQ(connectButtonLook(ConnectStatus::disconnected, 1, true, false, true).height, 44);
  // Halfway: 42 lies midway between 50 at 0 and a height of 34 at 1.
  EXPECT_EQ(connectButtonLook(ConnectStatus::disconnected, 0.5, false, false, true).height, 42);
  EXPECT_EQ(connectKeyHint(false), "Ctrl+\u21B5");
  EXPECT_EQ(connectKeyHint(true), "\u2318\u21B5");
}

TEST(HomeTexts, ConnectionTileStatusLine) {
  using K = StatusLine::Kind;
  EXPECT_EQ(connectionStatusLine(ConnectStatus::connected, false, true), (StatusLine{K::counter, "", true}));
  // The second argument alone is enough for the connecting text, even while the status still says
  // disconnected.
  EXPECT_EQ(connectionStatusLine(ConnectStatus::disconnected, true, false), (StatusLine{K::text, "vpn_connecting", true}));
  EXPECT_EQ(connectionStatusLine(ConnectStatus::connecting, false, false), (StatusLine{K::text, "vpn_connecting", true}));
  // Once idle, the third argument picks between the two texts; the line's last field is false for
  // both, unlike the connected and connecting rows.
  EXPECT_EQ(connectionStatusLine(ConnectStatus::disconnected, false, false), (StatusLine{K::text, "tap_to_start", false}));
  EXPECT_EQ(connectionStatusLine(ConnectStatus::disconnected, false, true), (StatusLine{K::text, "vpn_off", false}));
}

TEST(HomeTexts, RouteLine) {
  // Stands in for the translations. The route texts keep their {region} mark, so the test sees it
  // filled in, and a key without a text comes back in angle brackets, so an expectation can name
  // the key that was asked for.
  const Translate tr = [](const std::string& k) {
    if (k == "home_quick_all_route") return std::string("All traffic via {region}");
    if (k == "home_quick_foreign_route") return std::string("Foreign traffic via {region}");
    if (k == "auto") return std::string("Auto");
    return "<" + k + ">";
  };
  VpnSnapshot s;
  s.view.mode = VpnMode::global;
  auto r = routeLineOf(s, tr);
  EXPECT_EQ(r.statusText, "<home_app_location>");
  EXPECT_EQ(r.detail, "Auto");
  EXPECT_TRUE(r.isAuto);
  // The status line follows the connection, so the route text appears only once connected; before
  // that it is the location or the connecting text.
  s.connect.status = ConnectStatus::connecting;
  EXPECT_EQ(routeLineOf(s, tr).statusText, "<home_quick_connecting>");
  // Connected on the automatic choice with a known node: the node's name.
  s.connect.status = ConnectStatus::connected;
  s.autoNode.globalAuto = "auto · Tokyo";
  EXPECT_EQ(routeLineOf(s, tr).statusText, "All traffic via auto · Tokyo");
  // A picked region in the fast mode.
  s.view.mode = VpnMode::advance;
  // The code comes back trimmed and in lower case, " JP " as "jp", while the sentence uses the
  // name and not the code.
  s.view.foreignCode = " JP ";
  s.view.foreignName = "Japan";
  r = routeLineOf(s, tr);
  EXPECT_EQ(r.statusText, "Foreign traffic via Japan");
  EXPECT_EQ(r.regionCode, "jp");
  EXPECT_FALSE(r.isAuto);
}

// The answer of take says whether the chart slides; whether the rate joins the recent list is a
// separate matter. A serial seen before changes nothing, the next one slides, and a gap takes the
// rate without sliding.
TEST(HomeTexts, TrafficIntakeFollowsSerials) {
  TrafficIntake in;
  EXPECT_TRUE(in.take(0, 0.5, false));   // first state slides
  EXPECT_FALSE(in.take(0, 0.9, false));  // same serial: nothing
  EXPECT_EQ(in.recentDown, (std::vector<double>{0.5}));
  EXPECT_TRUE(in.take(1, 0.01, false));
  EXPECT_TRUE(in.take(2, std::nullopt, false));  // no rate: nothing appended
  EXPECT_FALSE(in.take(4, 0.2, false));          // a jump: no slide
  EXPECT_TRUE(in.take(5, 0.3, false));
  // The rates taken so far are 0.5, 0.01, 0.2 and 0.3. The list keeps the newest three, so 0.5 has
  // dropped out; the repeated serial and the missing rate left no entry.
  EXPECT_EQ(in.recentDown, (std::vector<double>{0.01, 0.2, 0.3}));
  // Room is reserved for each unit in the list: the largest Mbps text is 0.3 * 8.388608 = 2.52,
  // and 0.01, about 83.9 Kbps, calls for the widest Kbps text, "999.9".
  EXPECT_EQ(in.reservedTexts(), (std::vector<std::string>{"2.52", "999.9"}));
  EXPECT_FALSE(in.take(6, 0.3, true));  // reduce motion never slides
  // A new sampling run: the recent list starts afresh.
  EXPECT_FALSE(in.take(0, 4.0, false));
  // Serial 0 after 6 runs backwards, which marks the new run. Only 4.0 is left, 33.55 Mbps, so no
  // Kbps text is reserved any more.
  EXPECT_EQ(in.recentDown, (std::vector<double>{4.0}));
  EXPECT_EQ(in.reservedTexts(), (std::vector<std::string>{"33.55"}));
}

// ---- the connect controller ----

struct FakePort : HomeConnectPort {
  // What the controller reads from the port. Tests change these between calls to move the app to
  // another state without a real tunnel.
  bool shown = true, signed_ = true;
  ConnectStatus status = ConnectStatus::disconnected;
  std::optional<VpnMode> mode = VpnMode::global;
  std::vector<std::string> locations, notices, events;
  std::vector<OrderedJson> params;
  int tapMarks = 0, syncs = 0, trayOn = 0, trayOff = 0, trayRefreshes = 0, attempts = 0;
  std::vector<bridges::TavoVpn::ConnectRequest> connects;
  std::vector<bridges::TavoVpn::DisconnectRequest> disconnects;
  // The port keeps the callbacks instead of answering at once, so a test can look at the
  // controller while a command is still waiting and then choose the result.
  std::function<void(VpnCommandResult)> pendingConnect;
  std::function<void(std::optional<std::string>)> pendingDisconnect;
  // Make connect or the tray calls throw, to check that the controller lets no exception out.
  bool throwOnConnect = false, trayThrows = false;

  bool pageShown() override { return shown; }
  bool signedIn() override { return signed_; }
  ConnectStatus connectStatus() override { return status; }
  std::optional<VpnMode> vpnMode() override { return mode; }
  void goLocation(const std::string& l) override { locations.push_back(l); }
  void markTapStarted() override { ++tapMarks; }
  void track(const std::string& e, const OrderedJson& p) override {
    events.push_back(e);
    params.push_back(p);
  }
  // Records the mode event through track, as the finish and fail calls below do for the result, so
  // events and params hold the whole analytics sequence in order and share their indexes.
  std::shared_ptr<bridges::ConnectAttempt> startConnectAttempt(const std::string& ab, const std::string& cv) override {
    ++attempts;
    track("user_connect_vpn_mode", {{"client_value", cv}, {"a_b_test", ab}, {"attempt_id", "id"}});
    return std::make_shared<bridges::ConnectAttempt>(bridges::ConnectAttempt{"id", ab, false});
  }
  void finishConnectAttempt(bridges::ConnectAttempt& a, const VpnCommandResult& r) override {
    // An attempt reports its result once; a second finish adds no event.
    if (a.reported) return;
    a.reported = true;
    track("user_connect_vpn_result", {{"client_value", r.outcome == VpnOutcome::done ? "success" : "failure"},
                                      {"a_b_test", a.abTest}});
  }
  void failConnectAttempt(bridges::ConnectAttempt& a, const std::string& type) override {
    a.reported = true;
    track("user_connect_vpn_result", {{"client_value", "failure"}, {"stage", "exception: " + type}});
  }
  void connect(const bridges::TavoVpn::ConnectRequest& r, std::function<void(VpnCommandResult)> done) override {
    // Throws before anything is recorded, so connects stays empty and no callback is left to
    // answer.
    if (throwOnConnect) throw std::runtime_error("core gone");
    connects.push_back(r);
    pendingConnect = std::move(done);
  }
  void disconnect(const bridges::TavoVpn::DisconnectRequest& r, std::function<void(std::optional<std::string>)> done) override {
    disconnects.push_back(r);
    pendingDisconnect = std::move(done);
  }
  void syncRules() override { ++syncs; }
  void trayBreathing(bool on) override {
    if (trayThrows) throw std::logic_error("no tray");
    ++(on ? trayOn : trayOff);
  }
  void refreshTray() override {
    if (trayThrows) throw std::logic_error("no tray");
    ++trayRefreshes;
  }
  void notice(const std::string& key, const std::optional<std::string>& message, const std::string& stage) override {
    notices.push_back(key);
    // The bare text is the core's own message; brackets mark the stage given in its place. "[]"
    // therefore means no message and an empty stage.
    noticeTexts.push_back(message ? *message : "[" + stage + "]");
  }
  std::vector<std::string> noticeTexts;
  RoutingFeatures features{true, true, true, true};
  std::vector<bridges::TavoVpn::SwitchModeRequest> modeSwitches;
  int revisions = 0;
  RoutingFeatures routingFeatures() override { return features; }
  // Gives each mode its own code, so the analytics values show which mode was asked about.
  std::string laneCode(VpnMode m) override { return m == VpnMode::advance ? "JP" : "intelligent"; }
  // Only records the request; mode stays as it was until the test changes it.
  void switchMode(const bridges::TavoVpn::SwitchModeRequest& r) override { modeSwitches.push_back(r); }
  void bumpRevision() override { ++revisions; }

  // Answers the waiting connect. One must be waiting, since calling an empty std::function throws.
  void answerConnect(VpnOutcome o, VpnConnectPhase phase = VpnConnectPhase::start, bool handled = false) {
    VpnCommandResult r;
    r.requestId = 1;
    r.outcome = o;
    r.phase = phase;
    r.handled = handled;
    // Taken out before the call, so a connect started from inside the callback can store its own
    // without being wiped afterwards.
    auto f = std::move(pendingConnect);
    pendingConnect = nullptr;
    f(r);
  }
};

VpnCommandResult result(VpnOutcome o) {
  VpnCommandResult r;
  r.outcome = o;
  return r;
}

// Each row runs the button's whole path on a new port and controller: press, request, busy,
// result. The result event goes out for all five outcomes, but a notice appears only for a failure
// that the core has not shown and that the user did not cancel, and only success lights the
// backdrop.
TEST(HomeConnect, VariantBOutcomes) {
  struct Case {
    VpnOutcome outcome;
    bool handled;
    const char* clientValue;  // of user_connect_vpn_result, "" for none
    int notices;
    double backdrop;
  };
  const Case cases[] = {
      {VpnOutcome::done, false, "success", 0, 0.2},
      {VpnOutcome::failed, false, "failure", 1, 0},   // the core showed nothing: one notice
      {VpnOutcome::failed, true, "failure", 0, 0},    // the core already told the user
      {VpnOutcome::unavailable, false, "failure", 1, 0},
      {VpnOutcome::cancelled, false, "failure", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(valueName(c.outcome));
    // The port is declared before the controller, so it is destroyed after it.
    FakePort p;
    HomeConnectController h(p);
    h.pressConnectButton();
    ASSERT_EQ(p.connects.size(), 1u);
    EXPECT_EQ(p.connects[0].source, VpnCommandSource::homeB);
    EXPECT_EQ(p.connects[0].flags, (std::array<bool, 6>{true, false, true, true, false, false}));
    EXPECT_TRUE(h.connectBusy());
    EXPECT_EQ(p.tapMarks, 1);
    // Only the mode event so far; the result event must wait for the answer.
    ASSERT_EQ(p.events.size(), 1u);
    EXPECT_EQ(p.events[0], "user_connect_vpn_mode");
    EXPECT_EQ(p.params[0]["client_value"], "global");
    EXPECT_EQ(p.params[0]["a_b_test"], "b");
    // A second press while the first waits for its result starts nothing.
    h.pressConnectButton();
    EXPECT_EQ(p.connects.size(), 1u);
    p.answerConnect(c.outcome, VpnConnectPhase::start, c.handled);
    EXPECT_FALSE(h.connectBusy());
    EXPECT_EQ(h.backdropLevel(), c.backdrop);
    EXPECT_EQ(static_cast<int>(p.notices.size()), c.notices);
    // Exactly two: the ignored second press added neither a mode event nor a result.
    ASSERT_EQ(p.events.size(), 2u);
    EXPECT_EQ(p.params[1]["client_value"], c.clientValue);
  }
}

// A failure with codes App has no name for shows where it ended; its own message wins.
TEST(HomeConnect, FailureNoticeCarriesTheStage) {
  // The rows use raw wire codes, since the notice must show codes that have no name here. Outcome
  // 7 and phase 17 are such codes, while outcome 6 and phase 3 are listed.
  struct Case {
    std::int32_t wireOutcome, wirePhase;
    const char* detail;
    const char* message;
    const char* text;
  };
  // A stage is built only from what is unlisted. Outcome 7 gives the detail and the number; phase
  // 17 without a detail gives the number alone. With both codes listed, even a detail is left out
  // and the stage is empty.
  const Case cases[] = {
      {7, 3, "routing capability", "", "[routing capability, outcome 7]"},
      {6, 17, "", "", "[phase 17]"},
      {6, 3, "tunnel.start refused", "", "[]"},  // listed codes: the key's own text
      {7, 3, "routing capability", "Not available", "Not available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FakePort p;
    HomeConnectController h(p);
    h.pressConnectButton();
    VpnCommandResult r;
    r.requestId = 1;
    // The mapped values are set next to the raw ones, because the mapping alone would lose the
    // number that the notice shows.
    r.outcome = bridges::outcomeFromWire(c.wireOutcome);
    r.wireOutcome = c.wireOutcome;
    r.wirePhase = c.wirePhase;
    r.phase = bridges::phaseFromWire(c.wirePhase);
    r.detail = c.detail;
    r.message = c.message;
    auto f = std::move(p.pendingConnect);
    f(r);
    EXPECT_EQ(p.notices, (std::vector<std::string>{"notice_connection_failed_message"}));
    EXPECT_EQ(p.noticeTexts, (std::vector<std::string>{c.text}));
  }
}

// Presses that must not connect: signed out leads to sign-in without any event, and a tunnel that
// is up or coming up is stopped instead.
TEST(HomeConnect, VariantBGuards) {
  FakePort p;
  p.signed_ = false;
  HomeConnectController h(p);
  h.pressConnectButton();  // signed out: sign-in, nothing sent
  EXPECT_EQ(p.locations, (std::vector<std::string>{"/login"}));
  EXPECT_TRUE(p.connects.empty());
  EXPECT_TRUE(p.events.empty());
  p.signed_ = true;
  // Connected or connecting: the button disconnects, onClickConnect does nothing.
  for (auto s : {ConnectStatus::connected, ConnectStatus::connecting}) {
    p.status = s;
    h.onClickConnect();
    EXPECT_TRUE(p.connects.empty());
    h.pressConnectButton();
    ASSERT_FALSE(p.disconnects.empty());
    EXPECT_EQ(p.disconnects.back().source, VpnCommandSource::homeB);
    EXPECT_EQ(p.disconnects.back().reason, VpnStopReason::user);
    // No error text: the disconnect succeeded.
    p.pendingDisconnect(std::nullopt);
    EXPECT_EQ(h.backdropLevel(), 0);
  }
  // One refresh for each of the loop's two disconnects.
  EXPECT_EQ(p.trayRefreshes, 2);
}

// Both connect and the tray calls throw here. The press must still return normally, clear its busy
// and pending states, and close the attempt with a failure event, or the button would stay stuck.
TEST(HomeConnect, ThrownFailureShowsOneNoticeAndReachesNobody) {
  FakePort p;
  p.throwOnConnect = true;
  p.trayThrows = true;
  HomeConnectController h(p);
  EXPECT_NO_THROW(h.pressConnectButton());
  EXPECT_EQ(p.notices, (std::vector<std::string>{"notice_connection_failed_message"}));
  EXPECT_FALSE(h.connectBusy());
  EXPECT_FALSE(h.connectPending());
  ASSERT_EQ(p.events.size(), 2u);
  // rfind from position 0 tests the prefix only, leaving the exception's type name free.
  EXPECT_EQ(p.params[1]["stage"].get<std::string>().rfind("exception: ", 0), 0u);
}

TEST(HomeConnect, LateResultAfterPageLeft) {
  FakePort p;
  HomeConnectController h(p);
  h.pressConnectButton();
  // The user leaves while the connect is waiting. The failure then has no page to show its notice
  // on, so none may appear.
  p.shown = false;
  p.answerConnect(VpnOutcome::failed);
  EXPECT_TRUE(p.notices.empty());
  EXPECT_EQ(h.backdropLevel(), 0);
  // A result arriving after the controller is gone is dropped.
  p.shown = true;
  auto h2 = std::make_unique<HomeConnectController>(p);
  h2->pressConnectButton();
  // The port still holds the destroyed controller's callback; answering it must not touch that
  // object.
  h2.reset();
  p.answerConnect(VpnOutcome::done);
  EXPECT_TRUE(p.notices.empty());
}

TEST(HomeConnect, ShortcutTogglesByStatus) {
  FakePort p;
  HomeConnectController h(p);
  h.toggleFromShortcut();
  EXPECT_EQ(p.connects.size(), 1u);
  // The first connect is still unanswered. A waiting connect blocks a second connect but not a
  // disconnect, so the user can stop a slow start.
  p.status = ConnectStatus::connecting;  // a toggle while connecting disconnects
  h.toggleFromShortcut();
  EXPECT_EQ(p.disconnects.size(), 1u);
}

// The switch works in two steps: beginSwitchConnect checks the sign-in, turns busy on and sends
// the mode event, then connectFromSwitch sends the command and answers through its callback. Its
// requests and events carry variant A.
TEST(HomeConnect, VariantASwitch) {
  FakePort p;
  p.signed_ = false;
  HomeConnectController h(p);
  EXPECT_FALSE(h.beginSwitchConnect());  // the switch does not start signed out
  EXPECT_EQ(p.locations, (std::vector<std::string>{"/login"}));
  EXPECT_TRUE(p.events.empty());
  p.signed_ = true;
  EXPECT_TRUE(h.beginSwitchConnect());
  EXPECT_TRUE(h.connectBusy());
  EXPECT_EQ(p.events, (std::vector<std::string>{"user_connect_vpn_mode"}));
  EXPECT_EQ(p.params[0]["a_b_test"], "a");
  // Empty until the callback runs, so a missing answer can't pass for false.
  std::optional<bool> answer;
  h.connectFromSwitch([&](bool ok) { answer = ok; });
  ASSERT_EQ(p.connects.size(), 1u);
  EXPECT_EQ(p.connects[0].source, VpnCommandSource::homeA);
  p.answerConnect(VpnOutcome::failed, VpnConnectPhase::vpnInfo);
  EXPECT_EQ(answer, false);
  EXPECT_FALSE(h.connectBusy());
  EXPECT_EQ(p.params.back()["client_value"], "failure");
  EXPECT_TRUE(p.notices.empty());  // the switch shakes; no notice

  // Connected: true at once, no analytics; connecting: false.
  const auto before = p.events.size();
  p.status = ConnectStatus::connected;
  // The tunnel is already up, so the answer comes inside the call, with no result from the port.
  h.connectFromSwitch([&](bool ok) { answer = ok; });
  EXPECT_EQ(answer, true);
  p.status = ConnectStatus::connecting;
  h.connectFromSwitch([&](bool ok) { answer = ok; });
  EXPECT_EQ(answer, false);
  EXPECT_EQ(p.events.size(), before);

  // A cancelled connect (permission retry) answers false with no result event.
  p.status = ConnectStatus::disconnected;
  h.connectFromSwitch([&](bool ok) { answer = ok; });
  p.answerConnect(VpnOutcome::cancelled);
  EXPECT_EQ(answer, false);
  EXPECT_EQ(p.events.size(), before);

  h.connectFromSwitch([&](bool ok) { answer = ok; });
  // Success after a cancelled try still sends its own result event, without another
  // beginSwitchConnect.
  p.answerConnect(VpnOutcome::done);
  EXPECT_EQ(answer, true);
  EXPECT_EQ(p.params.back()["client_value"], "success");
  // The backdrop lights when the switch reports that it has reached its end.
  h.switchConnectReached();
  EXPECT_EQ(h.backdropLevel(), 0.2);
  h.disconnectFromHome();
  EXPECT_EQ(p.disconnects.back().source, VpnCommandSource::homeA);
  // A failed disconnect darkens the backdrop as well.
  p.pendingDisconnect(std::string("VpnDisconnectFailed(user)"));
  EXPECT_EQ(h.backdropLevel(), 0);
}

// A tile switches only to a mode that differs from the present one and that the features offer.
// Otherwise it sends no request and no event.
TEST(HomeConnect, ModeTiles) {
  FakePort p;
  HomeConnectController h(p);
  h.switchToGlobalMode();  // already the mode: nothing
  EXPECT_TRUE(p.modeSwitches.empty());
  EXPECT_TRUE(p.events.empty());
  // The smart tile stands for VpnMode::advance and depends on the fast feature.
  p.features.fast = false;
  h.switchToSmartMode();  // not offered: nothing
  EXPECT_TRUE(p.modeSwitches.empty());
  p.features.fast = true;
  h.switchToSmartMode();
  ASSERT_EQ(p.modeSwitches.size(), 1u);
  EXPECT_EQ(p.modeSwitches[0].mode, VpnMode::advance);
  EXPECT_EQ(p.modeSwitches[0].source, VpnCommandSource::homeB);
  EXPECT_EQ(p.events, (std::vector<std::string>{"user_switch_region"}));
  // The tile's name joined to the lane code of the target mode: "smart-" and "JP" here, "global-"
  // and "intelligent" below.
  EXPECT_EQ(p.params[0]["client_value"], "smart-JP");
  EXPECT_EQ(p.params[0]["a_b_test"], "b");
  EXPECT_EQ(p.revisions, 1);
  // Set by hand, because the port's switchMode leaves the mode alone; otherwise the global tile
  // would find its mode already active and do nothing.
  p.mode = VpnMode::advance;
  h.switchToGlobalMode();
  EXPECT_EQ(p.params[1]["client_value"], "global-intelligent");
}

TEST(HomeConnect, BackdropFollowsTheTunnel) {
  FakePort p;
  // Set before the controller is built, which takes its first backdrop level from the status
  // without waiting for a change.
  p.status = ConnectStatus::connected;
  HomeConnectController h(p);
  EXPECT_EQ(h.backdropLevel(), 0.2);
  int changes = 0;
  h.onChanged = [&] { ++changes; };
  h.onConnectionRuntimeChanged(ConnectStatus::disconnected);
  EXPECT_EQ(h.backdropLevel(), 0);
  h.onConnectionRuntimeChanged(ConnectStatus::disconnected);
  // The second report brings the same level, so onChanged runs once for the two calls.
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace tavo::ui::home
