/*
 * Tests what happens to calls and links coming from the host: decoding, routing to their owners,
 * the approval prompt, deep links, browser sign-in callbacks and the window geometry store. Each
 * object under test gets callbacks that append to lists or raise counters, so a test pushes one
 * event in and reads what came out. Timers, the clock and the random state values are under the
 * test's control, and most callbacks answer at once, so no event loop is needed. Log lines are
 * checked too, including for values that must not appear in them.
 */
#include "ui/bridges/host_events.hpp"

#include "ui/account/notices.hpp"

#include <gtest/gtest.h>

#include "ui/bridges/native_gateway.hpp"
#include "ui/bridges/sign_in_callbacks.hpp"
#include "ui/bridges/tests/fake_core_fixture.hpp"
#include "ui/bridges/tests/host_envelopes.hpp"

namespace tavo::ui::bridges {
namespace {

using methodcodec::MethodList;
using methodcodec::MethodValue;
using testing::LogCapture;
using ui::testing::map;
using ui::testing::ok;

// Timers the test fires by hand.
struct ManualTimers {
  std::vector<std::pair<std::int64_t, std::function<void()>>> pending;
  // The returned function keeps a pointer to this object, which must therefore outlive whatever
  // holds the function and must not be moved.
  std::function<void(std::int64_t, std::function<void()>)> after() {
    return [this](std::int64_t ms, std::function<void()> f) { pending.emplace_back(ms, std::move(f)); };
  }
  void fireAll() {
    // The list is taken out before anything runs, so a callback that sets a new timer adds to a
    // fresh list and waits for the next fireAll. Delays are ignored; timers run in the order they
    // were set.
    auto p = std::move(pending);
    pending.clear();
    for (auto& [ms, f] : p) f();
  }
};

TEST(HostEvents, DecodingChecksTheTypedPayloads) {
  using K = HostEvent::Kind;
  // The first two cases differ only in the number's type: the integer 1200 is accepted and the
  // double 12.0 is not. An approval call with an empty url is refused as well, whereas
  // window.geometryChanged keeps its kind even with a text payload.
  struct Case {
    std::string method;
    MethodValue args;
    K kind;
  } cases[] = {
      {"vpn.startStuck", map({{"elapsedMs", 1200}, {"vpnState", "connecting"}, {"healed", false}}), K::startStuck},
      {"vpn.startStuck", map({{"elapsedMs", 12.0}, {"vpnState", "connecting"}, {"healed", false}}), K::unrecognized},
      {"systemExtension.needsApproval", map({{"settings", "login_items"}, {"url", ""}}), K::unrecognized},
      {"systemExtension.needsApproval", map({{"settings", "privacy_security"}, {"url", "x-apple://p"}}), K::approvalNeeded},
      {"auto.changed", {}, K::engineNotice},
      {"trace.success", {}, K::engineNotice},
      {"tunnel.stopped", {}, K::tunnelStopped},
      {"window.geometryChanged", MethodValue("x"), K::windowGeometryChanged},
      {"somethingElse", {}, K::unrecognized},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeHostCall(c.method, c.args).kind, c.kind) << c.method;

  // The active flag is passed as a raw value so that a case can supply the text "true" in place of
  // a boolean.
  const auto region = [](double l, double t, double r, double b, MethodValue active) {
    return map({{"left", l}, {"top", t}, {"right", r}, {"bottom", b}, {"active", std::move(active)}});
  };
  // Of the four divisions, the second has right 4 below left 5 and the third is a number. The last
  // one runs from (1, 2) to (3, 4), which gives width 2 and height 2.
  const auto g = decodeWindowGeometry(map({{"verticalBarEdge", "left"},
                                           {"divisions", MethodList{region(0, 0, 10, 10, true), region(5, 0, 4, 1, true),
                                                                    MethodValue(3), region(1, 2, 3, 4, "true")}},
                                           {"occlusions", MethodValue("none")}}));
  EXPECT_EQ(g.edge, VerticalBarEdge::left);
  // Right and bottom become the width and height.
  EXPECT_EQ(g.divisions[0].rect, (UiRect{0, 0, 10, 10}));
  ASSERT_EQ(g.divisions.size(), 2u);  // right < left dropped, the non-map skipped without a gap
  EXPECT_TRUE(g.divisions[0].active);
  EXPECT_FALSE(g.divisions[1].active);  // only exactly true counts
  EXPECT_EQ(g.divisions[1].rect, (UiRect{1, 2, 2, 2}));
  EXPECT_TRUE(g.occlusions.empty());
  EXPECT_EQ(toText(decodeWindowGeometry(MethodValue(1))), "WindowGeometry(edge: none, divisions: [], occlusions: [])");
}

TEST(HostEvents, AccountResetItemsAreCheckedOneByOne) {
  LogCapture log;
  // Item a has no value and item c has a number in its list of texts. Each of them costs one error
  // record, and b and d are still returned, so one bad item does not discard the rest.
  auto u = parseAccountResetItems(MethodList{map({{"name", "a"}, {"type", 5}}), map({{"name", "b"}, {"type", 1}, {"value", true}}),
                                             map({{"name", "c"}, {"type", 4}, {"value", MethodList{MethodValue("x"), MethodValue(1)}}}),
                                             map({{"name", "d"}, {"type", 4}, {"value", MethodList{MethodValue("x")}}})});
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[0].key, "b");
  EXPECT_EQ(u[0].type, VpnPrefType::boolValue);
  EXPECT_EQ(std::get<StringList>(*u[1].value), StringList{"x"});
  EXPECT_EQ(log.count("ERRO [NativeEventRouter] tavoHost.accountReset error: {"), 2);
  // A payload that is no list at all yields no updates and a single record showing the whole
  // payload.
  EXPECT_TRUE(parseAccountResetItems(MethodValue("x")).empty());
  EXPECT_EQ(log.count("ERRO [NativeEventRouter] tavoHost.accountReset error: \"x\""), 1);
}

// The router is declared last and so destroyed first, before the lists and counters that its
// callbacks reach through the fixture.
struct RouterTest : ::testing::Test {
  LogCapture log;
  ManualTimers timers;
  NativeGateway gateway = NativeGateway::overInvoke([](const std::string&, const MethodValue&, NativeGateway::Reply r) { r(ok()); });
  std::vector<VpnNativeEvent> notified;
  std::vector<std::vector<VpnPrefUpdate>> resets;
  std::vector<std::pair<std::string, OrderedJson>> tracked;
  std::vector<NetworkStatusInfo> statuses;
  std::vector<WindowGeometry> geometries;
  std::vector<ApprovalRequest> approvals;
  std::vector<UiNotice> notices;
  // When false, the approval request is turned down, as if no screen were there to show the
  // prompt.
  bool screenListens = true;
  ConnectStatus status = ConnectStatus::connecting;
  int disconnects = 0, stopped = 0, closePrompts = 0;
  std::unique_ptr<NativeEventRouter> router;

  void SetUp() override {
    NativeEventRouterDeps d{
        .gateway = &gateway,
        .notifyCore =
            [this](VpnNativeEvent e) {
              notified.push_back(e);
              return true;
            },
        .syncTunnelStopped = [this] { ++stopped; },
        .onAccountReset =
            [this](std::vector<VpnPrefUpdate> u, std::function<void()> done) {
              resets.push_back(std::move(u));
              done();
            },
        .queueNetworkStatus = [this](const NetworkStatusInfo& s) { statuses.push_back(s); },
        .track = [this](const std::string& e, const OrderedJson& p) { tracked.emplace_back(e, p); },
        .currentAttemptId = [] { return std::string("00112233aabbccdd"); },
        .storeGeometry = [this](const WindowGeometry& g) { geometries.push_back(g); },
        .postApprovalRequest =
            [this](ApprovalRequest r) {
              if (!screenListens) return false;
              approvals.push_back(std::move(r));
              return true;
            },
        .postApprovalClosePrompt = [this] { ++closePrompts; },
        .connectStatus = [this] { return status; },
        .disconnectForHost =
            [this](std::function<void()> done) {
              ++disconnects;
              done();
            },
        .postNotice = [this](const UiNotice& n) { notices.push_back(n); },
        .after = timers.after(),
        .schemeCallback = [](const MethodValue&) {},
    };
    router = std::make_unique<NativeEventRouter>(std::move(d));
  }
  void call(const std::string& m, MethodValue a = {}) {
    // Checks on every call that the host gets a success reply with a null result, even when the
    // payload was malformed. A failed assertion leaves only this helper, not the calling test.
    const auto reply = router->handleHostCall(m, a);
    auto env = methodcodec::decode_envelope(reply);
    ASSERT_TRUE(env && env.value->success && env.value->result.is_null()) << m;
  }
};

TEST_F(RouterTest, EventsReachTheirOwners) {
  // The double makes the event unrecognized, so nothing is tracked, yet the record of the received
  // call is still written.
  call("vpn.startStuck", map({{"elapsedMs", 12.0}, {"vpnState", "connecting"}, {"healed", false}}));
  EXPECT_TRUE(tracked.empty());
  EXPECT_EQ(log.count("[NativeEventRouter] Received method call: vpn.startStuck"), 1);
  call("vpn.startStuck", map({{"elapsedMs", 1200}, {"vpnState", "connecting"}, {"healed", true}}));
  ASSERT_EQ(tracked.size(), 1u);
  // The attempt id is not part of the host's payload; the router adds it from currentAttemptId.
  EXPECT_EQ(tracked[0].second.dump(),
            R"({"elapsed_ms":1200,"vpn_state":"connecting","healed":true,"attempt_id":"00112233aabbccdd"})");
  call("auto.changed");
  call("trace.success");
  call("app.visited");
  EXPECT_EQ(notified, (std::vector<VpnNativeEvent>{VpnNativeEvent::autoChanged, VpnNativeEvent::traceSuccess,
                                                    VpnNativeEvent::appVisited}));
  call("tunnel.stopped");
  EXPECT_EQ(stopped, 1);
  // A malformed item list must not prevent the reset itself, so the owner is called with an empty
  // list.
  call("tavoHost.accountReset", MethodValue("x"));
  ASSERT_EQ(resets.size(), 1u);  // still reset, with no updates
  EXPECT_TRUE(resets[0].empty());
  call("networkStatusChanged", map({{"usedInterfaces", "wifi"}, {"status", true}}));
  call("networkStatusChanged", MethodValue(true));
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].usedInterfaces, "wifi");
  EXPECT_EQ(log.count("ERRO [NativeEventRouter] networkStatusChanged error: true"), 1);

  std::vector<bool> permissions;
  std::vector<std::string> outputs;
  // The value is not kept for later: the callback set on the next line receives only the false
  // that follows.
  call("vpnPermissionResult", MethodValue(true));  // nobody waits: dropped silently
  gateway.vpnPermissionCallback = [&](bool b) { permissions.push_back(b); };
  gateway.commandOutputCallback = [&](const std::string& s) { outputs.push_back(s); };
  call("vpnPermissionResult", MethodValue(false));
  call("command.output", map({{"output", "ok"}}));
  // Only a map with an output entry is passed on, so this bare text reaches no callback.
  call("command.output", MethodValue("ok"));
  EXPECT_EQ(permissions, std::vector<bool>{false});
  EXPECT_EQ(outputs, std::vector<std::string>{"ok"});
  // Console output reaches the log by its length only.
  call("command.output", map({{"output", "remote=203.0.113.9:443 domain=\"private.example\""}}));
  for (const auto& l : log.lines) EXPECT_EQ(l.find("private.example"), std::string::npos) << l;
  // The address part takes 22 characters, the blank 1 and the quoted domain part 24, which makes
  // the logged length of 47.
  EXPECT_EQ(log.count("command.output\narguments: {\"outputLength\":47}"), 1);

  // The whole record count is compared, so a geometry event that logged anything, under whatever
  // name, would fail here.
  const auto before = log.lines.size();
  call("window.geometryChanged", map({{"verticalBarEdge", "right"}}));
  EXPECT_EQ(log.lines.size(), before);  // no record for the geometry
  ASSERT_EQ(geometries.size(), 1u);
  EXPECT_EQ(geometries[0].edge, VerticalBarEdge::right);
}

TEST_F(RouterTest, ApprovalPromptAndItsResumeWatcher) {
  // Opened settings, then back within a second but resolved in between: no stop.
  call("systemExtension.needsApproval", map({{"settings", "privacy_security"}, {"url", "x-apple://p"}}));
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0].descriptionKey, "sysext_approval_desc_privacy_security");
  approvals[0].answer(UiSystemExtensionApprovalResult::openedSettings);
  // Without this, the next fireAll would also run the prompt's own time limit and not just the
  // timer set when the app becomes active.
  timers.pending.clear();  // the 600 s limit
  EXPECT_TRUE(router->approvalWatcherInstalled());
  // Becoming active does not stop the tunnel at once but sets a timer. The resolution arrives
  // before that timer fires, so the check finds nothing left to stop.
  router->onAppActive();
  call("systemExtension.approvalResolved");
  timers.fireAll();
  EXPECT_EQ(disconnects, 0);
  EXPECT_EQ(closePrompts, 1);

  // Opened settings and back without the resolution: the connecting tunnel stops, with notice.
  call("systemExtension.needsApproval", map({{"settings", "login_items"}, {"url", "x-apple://l"}}));
  approvals[1].answer(UiSystemExtensionApprovalResult::openedSettings);
  timers.pending.clear();
  router->onAppActive();
  // No resolution came this time and the status is still connecting, so the delayed check
  // disconnects and posts the notice.
  timers.fireAll();
  EXPECT_EQ(disconnects, 1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].key, "sysext_approval_not_allowed");
  EXPECT_EQ(notices[0].displaySeconds, 5);

  // Cancelled while already connected stops nothing; nobody listening answers unavailable.
  status = ConnectStatus::connected;
  call("systemExtension.needsApproval", map({{"settings", "login_items"}, {"url", "x-apple://l"}}));
  approvals[2].answer(UiSystemExtensionApprovalResult::cancelled);
  timers.pending.clear();
  // Still the one disconnect from the step before, because the cancelled prompt met a tunnel that
  // was already connected.
  EXPECT_EQ(disconnects, 1);
  screenListens = false;
  call("systemExtension.needsApproval", map({{"settings", "login_items"}, {"url", "x-apple://l"}}));
  EXPECT_EQ(log.count("approval prompt: UiSystemExtensionApprovalResult.unavailable"), 1);
  // A prompt nobody answers in 600 s is unavailable too.
  screenListens = true;
  call("systemExtension.needsApproval", map({{"settings", "login_items"}, {"url", "x-apple://l"}}));
  // Exactly one timer shows that the request nobody listened to, just before, set no time limit of
  // its own.
  ASSERT_EQ(timers.pending.size(), 1u);
  EXPECT_EQ(timers.pending[0].first, NativeEventRouter::kApprovalWaitMs);
  timers.fireAll();
  // The prompt was settled by its time limit, so this answer is ignored; the one cancelled record
  // counted below comes from the earlier prompt.
  approvals.back().answer(UiSystemExtensionApprovalResult::cancelled);  // too late
  EXPECT_EQ(log.count("approval prompt: UiSystemExtensionApprovalResult.unavailable"), 2);
  EXPECT_EQ(log.count("approval prompt: UiSystemExtensionApprovalResult.cancelled"), 1);
}

TEST(AppLinks, DataCollectionAndSignInLinks) {
  LogCapture log;
  std::vector<std::pair<std::string, MethodValue>> sent;
  NativeGateway gw = NativeGateway::overInvoke([&](const std::string& m, const MethodValue& a, NativeGateway::Reply r) {
    // Records what is sent to the host, which lets the test tell a changed local setting from one
    // that was also passed on.
    sent.emplace_back(m, a);
    r(ok());
  });
  std::string notifier;
  std::vector<std::string> callbacks;
  bool confirm = false;
  AppLinksDeps d{
      .gateway = &gw,
      .setDataCollectionLink = [&](const std::string& v) { notifier = v; },
      .googleCallback = [&](const auto& p) { callbacks.push_back("google:" + p.at("id_token")); },
      .appleCallback = [&](const auto& p) { callbacks.push_back("apple:" + p.at("id_token")); },
      .confirmDataCollectionOn = [&](std::function<void(bool)> done) { done(confirm); },
      .homeShortcut = [](const std::string&) {},
  };
  AppLinksService links(d);
  // Switching on depends on the confirmation: a refusal leaves both the stored value and the host
  // untouched.
  links.onLink("tavo://tavo.ios/data_c011ecti0n_0n");  // not confirmed: nothing switches on
  EXPECT_EQ(notifier, "");
  EXPECT_TRUE(sent.empty());
  confirm = true;
  links.onLink("tavo://tavo.ios/data_c011ecti0n_0n");
  EXPECT_EQ(notifier, "data_c011ecti0n_0n");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, map({{"value", true}}));
  links.onLink("tavo://tavo.windows/data_c011ecti0n_0ff");  // ignored on this host
  EXPECT_EQ(notifier, "data_c011ecti0n_0n");
  links.onLink("tavo://tavo.macos/data_c011ecti0n_0ff");
  EXPECT_EQ(notifier, "data_c011ecti0n_0ff");
  // The extra path segment after google_login is accepted here.
  links.onLink("tavo://tavo.macos/google_login/done?id_token=g1");  // prefix match
  links.onLink("tavo://tavo.windows/apple_login?id_token=a1");
  // As a deep link this one is dropped, although the same address is accepted when it comes in
  // through the host's scheme call, as the sign-in tests below show.
  links.onLink("tavo://tavo.windows/google_login?id_token=g2");  // Google only through macos
  links.onLink("https://tavo.macos/google_login?id_token=g3");
  links.initialLink("");
  EXPECT_EQ(callbacks, (std::vector<std::string>{"google:g1", "apple:a1"}));
  EXPECT_EQ(log.count("Deep link queryParameters: "), 4);
  // The callback received g1, so its absence from the log shows that the value was masked there
  // and not lost earlier.
  EXPECT_EQ(log.count("g1"), 0);  // link values are redacted in the log
}

TEST(AppLinks, HomeShortcutLinksBecomeThePendingHomeAction) {
  std::vector<std::string> actions;
  NativeGateway gw = NativeGateway::overInvoke(
      [](const std::string&, const MethodValue&, NativeGateway::Reply r) { r(ok()); });
  AppLinksDeps d{
      .gateway = gw,
      .setDataCollectionLink = [](const std::string&) {},
      .googleCallback = [](const auto&) {},
      .appleCallback = [](const auto&) {},
      .confirmDataCollectionOn = [](std::function<void(bool)> done) { done(false); },
      .homeShortcut = [&](const std::string& a) { actions.push_back(a); },
  };
  AppLinksService links(d);
  // The action is handed over whole, including the colon and dots of an app entry. Unlike the
  // sign-in links, the path has to match exactly, so home_shortcut/x is ignored.
  links.onLink("tavo://tavo.macos/home_shortcut?action=connect");
  links.onLink("tavo://tavo.macos/home_shortcut?action=app:org.example.mail");
  links.onLink("tavo://tavo.macos/home_shortcut");             // no action
  links.onLink("tavo://tavo.macos/home_shortcut?action=");     // empty action
  links.onLink("tavo://tavo.windows/home_shortcut?action=fast");  // another platform's host
  links.onLink("tavo://tavo.macos/home_shortcut/x?action=fast");  // another path
  EXPECT_EQ(actions, (std::vector<std::string>{"connect", "app:org.example.mail"}));
}

// Every dependency answers at once, so a sign-in has run to its end when the callback returns. The
// state values are predictable, s1, s2 and so on, and the flow is declared last so that it goes
// before the members its callbacks use.
struct SignInTest : ::testing::Test {
  LogCapture log;
  std::optional<std::string> location = "/login";
  // The clock the flow reads, in milliseconds. It stands still unless a test moves it, so the age
  // of a state value is exact.
  std::int64_t now = 1'000'000;
  int states = 0, focused = 0, refreshed = 0, cleared = 0;
  std::vector<std::pair<std::string, OrderedJson>> calls;
  // While empty, the sign-in call fails with the error "offline"; otherwise this response is
  // returned.
  std::optional<account::LoginResponse> reply;
  std::vector<std::string> netLog, navigations;
  std::vector<UiNotice> notices;
  std::vector<SignInFailureEvent> failures;
  std::vector<LoginType> stored;
  std::unique_ptr<ThirdPartyLoginFlow> flow;

  void SetUp() override {
    ThirdPartyLoginDeps d{
        .currentLocation = [this] { return location; },
        .showAndFocusMainWindow =
            [this](std::function<void()> f) {
              ++focused;
              f();
            },
        .ensureDeviceId = [](std::function<void(std::string, std::string)> f) { f("dev-1", {}); },
        .homeLayoutVariant = [] { return std::string("b"); },
        .signIn =
            [this](const std::string& op, const OrderedJson& body, auto done) {
              calls.emplace_back(op, body);
              done(reply, reply ? "" : "offline");
            },
        .storeSession =
            [this](const account::LoginResponse&, LoginType t, std::function<void(std::string)> done) {
              stored.push_back(t);
              done("");
            },
        .refreshAfterSignIn = [this] { ++refreshed; },
        .clearLastEmailVerifyExpire = [this] { ++cleared; },
        .navigate = [this](const std::string& l) { navigations.push_back(l); },
        .postNotice = [this](const UiNotice& n) { notices.push_back(n); },
        .postFailure = [this](const SignInFailureEvent& e) { failures.push_back(e); },
        .addNetworkLog = [this](const std::string& l) { netLog.push_back(l); },
        .nowMs = [this] { return now; },
        .randomState = [this] { return "s" + std::to_string(++states); },
    };
    flow = std::make_unique<ThirdPartyLoginFlow>(std::move(d));
  }
  void scheme(const std::string& url) { flow->handleSchemeCallback(MethodValue(url)); }
};

TEST_F(SignInTest, HostCallbacksNeedAStateAppIssued) {
  const auto state = flow->beginExternalSignIn("google");
  // Three callbacks that must not count: a state value that was not issued, none at all, and one
  // issued for the other provider. Each is logged with its own reason, and neither a sign-in nor a
  // failure notice follows, even for the one carrying an error.
  scheme("tavo://tavo.windows/google_login?error=access_denied&state=forged");
  scheme("tavo://tavo.windows/google_login?id_token=tok");
  scheme("tavo://tavo.windows/apple_login?id_token=tok&state=" + state);  // issued for Google
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(log.count("WARN [ThirdPartyLoginFlow] callback ignored: provider=google via=host reason=unknown_state"), 1);
  EXPECT_EQ(log.count("reason=no_state"), 1);
  EXPECT_EQ(log.count("reason=other_provider"), 1);

  // The error callback of a sign-in App started, on the sign-in page.
  const auto s2 = flow->beginExternalSignIn("google");
  // The parameters are percent-decoded and then cleaned for the log: %0A becomes a line break,
  // which is collapsed to a blank, giving "user closed". Of the code only its presence is
  // recorded, as hasCode=true.
  scheme("tavo://tavo.windows/google_login?error=access%20denied&error_description=user%0Aclosed&code=1&state=" + s2);
  EXPECT_EQ(log.count("WARN [NativeEventRouter] third-party login callback failed: provider=google platform=linux "
                      "reason=oauth_error route=/login error=access denied errorDescription=user closed hasCode=true "
                      "hasIdToken=false"),
            1);
  ASSERT_EQ(netLog.size(), 1u);
  EXPECT_EQ(focused, 1);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].titleKey, "google_login_failed");
  EXPECT_EQ(failures[0].helpKey, "google_login_failed_help");
  // The first callback used up the state value, so repeating it posts no second failure.
  scheme("tavo://tavo.windows/google_login?error=again&state=" + s2);  // each value once
  EXPECT_EQ(failures.size(), 1u);

  // On the home page only the record and the network-log line remain.
  location = "/home";
  scheme("tavo://tavo.windows/google_login?error=x&state=" + flow->beginExternalSignIn("google"));
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_EQ(netLog.size(), 2u);
  // Neither error nor token: one record and nothing else.
  location = "/login";
  scheme("tavo://tavo.windows/google_login?state=" + flow->beginExternalSignIn("google"));
  EXPECT_EQ(log.count("reason=missing_id_token"), 1);
  EXPECT_TRUE(calls.empty());
  // Too late.
  const auto late = flow->beginExternalSignIn("google");
  // The lifetime is 600,000 ms. The value was issued at 1,000,000 and the clock now reads
  // 1,600,001, one millisecond past the limit.
  now += ThirdPartyLoginFlow::kStateLifetimeMs + 1;
  scheme("tavo://tavo.windows/google_login?id_token=t&state=" + late);
  EXPECT_EQ(log.count("reason=expired_state"), 1);
  EXPECT_TRUE(calls.empty());
}

TEST_F(SignInTest, SignInRunsStoreAndNotices) {
  reply.emplace();
  // The call itself succeeds here; the non-zero code in the response is what marks the sign-in as
  // refused.
  reply->head.code = 20001;
  reply->head.message = "bad token";
  flow->handleGoogleCallback({{"id_token", "tok"}, {"state", flow->beginExternalSignIn("google")}});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "googleLogin");
  // The body joins three sources: the token from the link, the device id from ensureDeviceId and
  // the layout variant from homeLayoutVariant.
  EXPECT_EQ(calls[0].second.dump(), R"({"token":"tok","device_id":"dev-1","abtest":{"home_bottom_main_area_ui_type":"b"}})");
  EXPECT_TRUE(navigations.empty());  // the server's message shows, no move to /home
  ASSERT_EQ(notices.size(), 1u);
  // The toast shows the server's message with the provider's help line.
  auto shown = [](const UiNotice& n) {
    return account::presentNotice(n, [](const std::string& k, const TextParams&) { return "T(" + k + ")"; }, true).text;
  };
  EXPECT_EQ(shown(notices[0]), "bad token\nT(notice_google_login_failed_help)");
  EXPECT_EQ(log.count("third-party login API failed: provider=google code=20001 message=bad token"), 1);

  reply->head.code = 0;
  flow->handleAppleCallback({{"id_token", "tok"}, {"state", flow->beginExternalSignIn("apple")}});
  EXPECT_EQ(calls.back().first, "appleLogin");
  // Only Apple is listed, because the refused Google sign-in before it stored no session. The
  // refresh, the cleared expiry and the move to /home likewise happened once, for the success
  // alone.
  EXPECT_EQ(stored, std::vector<LoginType>{LoginType::apple});
  EXPECT_EQ(refreshed, 1);
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(navigations, std::vector<std::string>{"/home"});
  EXPECT_EQ(notices.back().key, "apple_login_successful");

  // A failed call: the failure key with the help key, or for Apple the help key alone.
  reply.reset();
  flow->handleGoogleCallback({{"id_token", "tok"}, {"state", flow->beginExternalSignIn("google")}});
  EXPECT_EQ(notices.back().key, "google_login_failed");
  EXPECT_EQ(shown(notices.back()), "T(notice_google_login_failed)\nT(notice_google_login_failed_help)");
  flow->handleAppleCallback({{"id_token", "tok"}, {"state", flow->beginExternalSignIn("apple")}});
  EXPECT_EQ(notices.back().key, "apple_login_failed_help");
  EXPECT_EQ(shown(notices.back()), "T(notice_apple_login_failed_help)");
  EXPECT_EQ(log.count("ERRO Login provider [appleLogin]offline"), 1);

  // Off the sign-in page the callback is dropped without a call.
  location = "/home";
  const auto n = calls.size();
  // The state value is fresh and a token is present, so the page is the only reason this callback
  // starts no call.
  flow->handleGoogleCallback({{"id_token", "tok"}, {"state", flow->beginExternalSignIn("google")}});
  EXPECT_EQ(calls.size(), n);
}

TEST(WindowGeometryStore, ALateLoadLosesAgainstANewerEventAndEqualValuesLogNothing) {
  LogCapture log;
  // The load callbacks are kept unanswered, so the test can deliver them late or after a newer
  // request.
  std::vector<std::function<void(WindowGeometry)>> asked;
  WindowGeometryStore store([&](std::function<void(WindowGeometry)> done) { asked.push_back(std::move(done)); });
  WindowGeometry left;
  left.edge = VerticalBarEdge::left;
  WindowGeometry right;
  right.edge = VerticalBarEdge::right;
  store.load();
  store.onEvent(left);  // newer than the load
  ASSERT_EQ(asked.size(), 1u);
  asked[0](right);      // the load's late answer is dropped
  EXPECT_EQ(store.state(), left);
  store.load();
  store.load();
  // The third load has replaced this one, so its answer is dropped even though no event came in
  // between.
  asked[1](right);  // superseded by the second load
  EXPECT_EQ(store.state(), left);
  asked[2](right);
  EXPECT_EQ(store.state(), right);
  // Two records for two changes, to left and then to right; the dropped answers wrote none.
  EXPECT_EQ(log.count("[WindowGeometryStore] WindowGeometry(edge: "), 2);
  store.onEvent(right);  // equal: nothing logged
  EXPECT_EQ(log.count("[WindowGeometryStore]"), 2);
  // Three loads and two events each raise the generation by one, giving 5. The event with an equal
  // value counts too, while answers to loads do not.
  EXPECT_EQ(store.generation(), 5u);
}

}  // namespace
}  // namespace tavo::ui::bridges
