// The e-mail sign-in: the code request's cool-down (across restarts, a clock set back never
// stretching it), the replies that fail it or open the account-exists chooser, and the code
// check that ends in a stored session.
#include "ui/account/signin/email_login.hpp"

#include <gtest/gtest.h>

#include "ui/account/tests/account_test_support.hpp"

#include "ui/shell/tests/test_support.hpp"

namespace tavo::ui::account {
namespace {

using testing::reply;

// Runs EmailLogin over real stores, with the clock, the service and the device id under the test's
// control. Member order matters: the stores bind to kv, the countdown to sched and ticks, and
// login holds a plain pointer to completion, so each is declared after what it uses and destroyed
// before it.
struct EmailFixture : ::testing::Test {
  std::shared_ptr<ui::testing::MemPlatform> platform = std::make_shared<ui::testing::MemPlatform>();
  KeyValueStore kv{PrefMap{}, platform, std::make_shared<MemorySecureStore>()};
  AuthStore auth{kv};
  UiPrefsStore ui{kv};
  SessionStore session{kv};
  LoadingOverlay overlay;
  home::VirtualScheduler sched;
  std::vector<int> ticks;
  CountdownTicker countdown{sched, [this](int v) { ticks.push_back(v); }};
  // The wall clock EmailLogin reads. It moves only when a test changes it and is separate from
  // sched, which drives the countdown's ticks.
  std::int64_t now = 1'700'000'000'000;
  struct Sent {
    std::string name;
    bool flag;
    OrderedJson body;
  };
  std::vector<Sent> sent;
  // Replies by request name. A name without an entry acts as a request that got no reply.
  std::map<std::string, ApiResponse> answers;
  std::vector<std::string> toasts, events;
  std::unique_ptr<LoginCompletion> completion;
  std::unique_ptr<EmailLogin> login;

  void SetUp() override {
    // Must exist before the dependencies are filled in, since they take its raw pointer.
    completion = std::make_unique<LoginCompletion>(testing::quietCompletionDeps(kv, auth, ui, session));
    EmailLoginDeps d{
        .auth = &auth,
        .session = &session,
        .ui = &ui,
        .overlay = &overlay,
        .completion = completion.get(),
        .nowMs = [this] { return now; },
        .post =
            [this](const std::string& name, const std::string&, bool flag, OrderedJson body, ServiceReply done) {
              // Recorded before the answer is looked up, so a request that fails still counts as
              // sent.
              sent.push_back({name, flag, body});
              // The loading overlay has to be up by the time a request goes out; this is checked
              // on every send in all the tests of the fixture.
              EXPECT_TRUE(overlay.shown());
              auto it = answers.find(name);
              if (it == answers.end()) return done(std::nullopt, "connection refused");
              done(it->second, "");
            },
        .ensureDeviceId = [](auto done) { done("dev-1", {}); },
        .track = [this](const std::string& e,
                        const OrderedJson& p) { events.push_back(e + "=" + p["client_value"].get<std::string>()); },
        .showErrorToast = [this](const std::string& m) { toasts.push_back(m); },
    };
    login = std::make_unique<EmailLogin>(std::move(d));
    // Sets the address in progress, which also enters the e-mail history, so each test starts with
    // one address held.
    login->update("me@example.com");
    // The expiry is in seconds: 1'700'000'600 is 600 s after the fixture's clock.
    answers["sendEmailVerifyCode"] = reply(0, {{"verify_id", 55}, {"expire", 1'700'000'600}});
  }
  // Both the device id and the reply are delivered inside the call, so the result is already in
  // `out` on return and the overlay must be down again, whether or not anything was sent.
  LoginResult request(bool withPrecheck = true, bool force = false) {
    LoginResult out;
    login->requestEmailCode(&countdown, withPrecheck, force, [&](LoginResult r) { out = r; });
    EXPECT_FALSE(overlay.shown());
    return out;
  }
};

// Walks one address through a first request, a blocked one, a forced one and one after the wait,
// counting what really goes out.
TEST_F(EmailFixture, OneRequestPer30SecondsUnlessForced) {
  EXPECT_TRUE(request().success);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, OrderedJson({{"email", "me@example.com"}, {"with_precheck", true}}));
  EXPECT_TRUE(sent[0].flag);
  EXPECT_EQ(auth.state().lastVerifyId, 55);
  EXPECT_EQ(auth.state().lastEmailVerifyExpire, 1'700'000'600'000);
  EXPECT_EQ(login->state().verifyId, 55);
  EXPECT_EQ(ticks.back(), 30);
  // The start of the wait is kept in the session store, not only in the ticker, which is what lets
  // it outlast a restart.
  EXPECT_EQ(session.state().countdownStartMs, now);
  EXPECT_EQ(events, std::vector<std::string>{"client_request_email_code=success"});

  // Inside the wait the call still reports success, because the code sent earlier is usable; only
  // the countdown is started again, with the 30 - 29 = 1 second left.
  now += 29'000;
  EXPECT_TRUE(request().success);
  EXPECT_EQ(sent.size(), 1u);  // nothing sent at 29 s
  EXPECT_EQ(ticks.back(), 1);
  EXPECT_EQ(login->cooldownLeft(), 1);
  EXPECT_TRUE(request(true, true).success);  // forced
  EXPECT_EQ(sent.size(), 2u);
  // The forced request began a new wait at 29 s, so exactly 30 s more is the first moment an
  // unforced one passes.
  now += 30'000;
  request();
  EXPECT_EQ(sent.size(), 3u);
}

TEST_F(EmailFixture, AClockSetBackNeverStretchesTheCooldown) {
  request();
  // The elapsed time would be minus one hour. It counts as 0, so the request is blocked but the
  // wait shown is 30 s and not 3630 s.
  now -= 3'600'000;  // an hour back
  request();
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(ticks.back(), 30);  // at most the full 30 s, never hours
  EXPECT_LE(login->cooldownLeft(), 30);
}

TEST_F(EmailFixture, ANewAddressMayRequestAtOnce) {
  request();
  // Without this the second request would fall inside the first one's 30 s, since the wait is not
  // kept per address.
  login->resetCooldown(&countdown);
  login->update("other@example.com");
  request();
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body["email"], "other@example.com");
  EXPECT_EQ(auth.state().emailHistory, (StringList{"me@example.com", "other@example.com"}));
}

TEST_F(EmailFixture, FailedRequestsResetTheCooldownAndTheVerifyId) {
  // `answer` is the service's reply, or none; the other fields are the result's message, the
  // toasts shown and the data handed to the page. Code 20016 is not toasted. With another method
  // in its list it becomes "account_exists", and the data names those methods without e-mail and
  // in their normal form, "google" as "googleplay"; with e-mail alone the service's own message is
  // passed on.
  struct Case {
    const char* name;
    std::optional<ApiResponse> answer;
    std::string message;
    std::vector<std::string> toasts;
    OrderedJson data;
  } cases[] = {
      {"service failure", reply(500, {}, "busy"), "busy", {"busy"}, OrderedJson::object()},
      {"other methods exist", reply(20016, {{"login_types", {"google", "email"}}}, "exists"), "account_exists", {},
       {{"email", "me@example.com"}, {"existing_login_types", {"googleplay"}}}},
      {"only e-mail exists", reply(20016, {{"login_types", {"email"}}}, "exists"), "exists", {},
       OrderedJson::object()},
      {"no reply", std::nullopt, "", {}, OrderedJson::object()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    toasts.clear();
    // A non-zero id, so that the reset to 0 below can be seen.
    auth.setLastVerifyId(9);
    if (k.answer) answers["sendEmailVerifyCode"] = *k.answer;
    else answers.erase("sendEmailVerifyCode");
    // Steps past the 30 s wait, so that each case really sends whatever the one before left in the
    // session.
    now += 60'000;
    const LoginResult r = request();
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, k.message);
    EXPECT_EQ(r.data, k.data);
    EXPECT_EQ(toasts, k.toasts);
    // The resets are checked only for the cases where the service answered.
    if (k.answer) {
      EXPECT_EQ(auth.state().lastVerifyId, 0);
      // A start of 0 lies at the epoch, far more than 30 s ago, so it stands for no wait.
      EXPECT_EQ(session.state().countdownStartMs, 0);  // the next request goes out at once
    }
  }
}

// Follows a whole sign-in: the code request leaves the verify id, the code check sends it with the
// device, attempt and A/B values, and the completion stores the session.
TEST_F(EmailFixture, TheCodeCheckCompletesTheLogin) {
  request();
  auth.setLastAttemptId("attempt-1");
  ui.setRandomHomeBottomMainAreaUiType("b");
  // An empty optional leaves its field alone: the address and the verify id 55 from the request
  // survive while the code is filled in.
  login->update(std::nullopt, std::nullopt, std::string("012345"));
  answers["emailLogin"] = reply(0, {{"user_token", "tok-9"}, {"user_id", 7}, {"email", "me@example.com"},
                                    {"new_user", true}, {"net_token", "n"}});
  LoginResult r;
  login->verifyEmailCode([&](LoginResult x) { r = x; });
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_FALSE(overlay.shown());
  const auto& body = sent.back().body;
  EXPECT_EQ(sent.back().name, "emailLogin");
  // The code request passed true for this flag; the code check passes false.
  EXPECT_FALSE(sent.back().flag);
  EXPECT_EQ(body["verify_id"], 55);
  // The code goes out as a number, so "012345" is sent as 12345.
  EXPECT_EQ(body["verify_code"], 12345);
  EXPECT_EQ(body["device_id"], "dev-1");
  EXPECT_EQ(body["attempt_id"], "attempt-1");
  EXPECT_EQ(body["abtest"], OrderedJson({{"home_bottom_main_area_ui_type", "b"}}));
  EXPECT_EQ(auth.state().token, "tok-9");
  // The verify id is used up once the sign-in succeeds.
  EXPECT_EQ(auth.state().lastVerifyId, 0);
}

// Only code 20012 is turned into a fixed key, "code_expired". Other refusals keep the service's
// message, and no reply gives an empty one. In each case no token may be stored.
TEST_F(EmailFixture, FailedCodeChecks) {
  struct Case {
    std::optional<ApiResponse> answer;
    std::string code, message;
  } cases[] = {
      {reply(20012, {}, "expired"), "123456", "code_expired"},
      {reply(20002, {}, "wrong code"), "123456", "wrong code"},
      {std::nullopt, "12a456", ""},
  };
  for (const auto& k : cases) {
    if (k.answer) answers["emailLogin"] = *k.answer;
    else answers.erase("emailLogin");
    login->update(std::nullopt, std::nullopt, k.code);
    LoginResult r;
    // Starts as success, so a callback that is not called fails the test instead of passing by
    // default.
    r.success = true;
    login->verifyEmailCode([&](LoginResult x) { r = x; });
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, k.message);
    EXPECT_FALSE(overlay.shown());
    EXPECT_EQ(auth.state().token, "");
  }
  // A code with a letter in it is not held back: the request goes out with the value 0.
  EXPECT_EQ(sent.back().body["verify_code"], 0);  // not a number
}

// Decides which page the sign-in opens with, from the stored expiry of the last code and whether
// the user skipped signing in.
TEST(PendingVerification, TheSignInPageResumesACodeRequest) {
  constexpr std::int64_t kExpiry = 1'700'000'000'000, kMinute = 60'000;
  struct Case {
    std::optional<std::int64_t> expiry;
    bool skipped;
    std::int64_t now;
    PendingVerification want;
  };
  // Before the expiry the code page opens. From the expiry on, the address page opens for up to 30
  // whole minutes: 30 min 59.999 s is cut to 30 and still counts, 31 min does not.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, false, kExpiry, PendingVerification::none},
           {kExpiry, true, kExpiry - 1, PendingVerification::none},  // skipped the sign-in
           {kExpiry, false, kExpiry - 1, PendingVerification::codePage},
           {kExpiry, false, kExpiry, PendingVerification::addressPage},
           {kExpiry, false, kExpiry + 30 * kMinute + 59'999, PendingVerification::addressPage},  // whole minutes
           {kExpiry, false, kExpiry + 31 * kMinute, PendingVerification::none},
       })
    EXPECT_EQ(pendingVerification(c.expiry, c.skipped, c.now), c.want) << c.now - kExpiry;
}

TEST_F(EmailFixture, TheEmailHistoryKeepsTheLastThree) {
  // The list holds the fixture's address first. Adding a and b fills it to three, using the
  // fixture's address again moves it to the end, and c then pushes out a, the oldest.
  for (const char* e : {"a@x.io", "b@x.io", "me@example.com", "c@x.io"}) login->update(std::string(e));
  EXPECT_EQ(auth.state().emailHistory, (StringList{"b@x.io", "me@example.com", "c@x.io"}));
  // A held address moves to the newest place rather than appearing twice, so nothing is pushed
  // out.
  login->update(std::string("b@x.io"));
  EXPECT_EQ(auth.state().emailHistory, (StringList{"me@example.com", "c@x.io", "b@x.io"}));
  // A removal takes the address out; one not held changes nothing.
  login->removeFromHistory("c@x.io");
  EXPECT_EQ(auth.state().emailHistory, (StringList{"me@example.com", "b@x.io"}));
  login->removeFromHistory("none@x.io");
  EXPECT_EQ(auth.state().emailHistory, (StringList{"me@example.com", "b@x.io"}));
}

}  // namespace
}  // namespace tavo::ui::account

namespace tavo::ui::account {
namespace {

// The arguments must survive the trip through the map unchanged, and a bad map must read as no
// arguments rather than raise an error.
TEST(EmailRoute, ArgumentsTravelAsTheNavigationsMapOnly) {
  EmailRouteArgs a;
  a.email = "a+b@mail.example";
  a.requestCodeOnOpen = true;
  a.forceRequestCodeOnOpen = true;
  a.withPrecheckOnOpen = false;
  const nlohmann::json extra = emailRouteExtra(a);
  EXPECT_EQ(extra, nlohmann::json({{"email", "a+b@mail.example"},
                                   {"requestCodeOnOpen", true},
                                   {"forceRequestCodeOnOpen", true},
                                   {"withPrecheckOnOpen", false}}));
  EXPECT_EQ(emailRouteArgs(extra), a);
  // The location carries nothing of them.
  EXPECT_EQ(emailStepLocation(2), "/login/email/2");
  // Unset fields write no key, which keeps "not given" apart from an explicit false on the way
  // back.
  EXPECT_EQ(emailRouteExtra({}), nlohmann::json::object());
  EmailRouteArgs expiredOnly;
  expiredOnly.haveExpired = true;
  const struct {
    const char* what;
    std::optional<nlohmann::json> extra;
    EmailRouteArgs want;
  } cases[] = {
      {"no map (a plain navigation or a link)", std::nullopt, {}},
      {"a value that is not a map", nlohmann::json("email=x@example.com"), {}},
      {"texts for booleans and a number for the address are not given",
       nlohmann::json({{"email", 7}, {"haveExpired", "false"}, {"requestCodeOnOpen", 1}}), {}},
      {"only the keys given", nlohmann::json({{"haveExpired", true}}), expiredOnly},
  };
  // Each field is judged by its own type, so a wrongly typed one is left unset instead of being
  // converted: 1 does not become true.
  for (const auto& c : cases) EXPECT_EQ(emailRouteArgs(c.extra), c.want) << c.what;
}

// The history is ordered oldest first, so its last entry is the one offered when no address is
// given.
TEST(EmailRoute, AddressPageOpening) {
  const StringList history{"old@example.com", "new@example.com"};
  auto args = [](std::optional<std::string> email, std::optional<bool> expired) {
    EmailRouteArgs a;
    a.email = std::move(email);
    a.haveExpired = expired;
    return a;
  };
  struct Case {
    const char* what;
    EmailRouteArgs args;
    StringList history;
    std::string field;
    bool codePage;
  } cases[] = {
      {"a code that still holds goes on to the code page", args("x@example.com", false), history, "x@example.com", true},
      {"an expired one stays with the address filled", args("x@example.com", true), history, "x@example.com", false},
      {"no argument: the newest address used", args(std::nullopt, std::nullopt), history, "new@example.com", false},
      {"no argument, no history: an empty field", args(std::nullopt, std::nullopt), {}, "", false},
      {"an empty address in the argument: the newest address, on to the code page", args("", false), history,
       "new@example.com", true},
  };
  // Going on to the code page depends on the expired argument being an explicit false; left unset,
  // the page stays. That holds even for an empty address, where the text comes from the history.
  for (const auto& c : cases) {
    const auto o = addressPageOpening(c.args, c.history);
    EXPECT_EQ(o.fieldText, c.field) << c.what;
    EXPECT_EQ(o.openCodePage, c.codePage) << c.what;
  }
}

TEST(EmailRoute, CodePageOpening) {
  using A = CodePageOpening::Action;
  // Takes the five arguments in a fixed order, so that unset ones are spelled out in each case.
  auto make = [](std::optional<std::string> email, std::optional<bool> expired, std::optional<bool> onOpen,
                 std::optional<bool> force, std::optional<bool> precheck) {
    EmailRouteArgs a;
    a.email = std::move(email);
    a.haveExpired = expired;
    a.requestCodeOnOpen = onOpen;
    a.forceRequestCodeOnOpen = force;
    a.withPrecheckOnOpen = precheck;
    return a;
  };
  const std::string x = "x@example.com";
  // The expected values are the action, the address, the precheck and the force. Unset arguments
  // mean precheck on and force off. An expired code or an empty address drops the given arguments,
  // so the request falls back to those defaults and to the address in progress, even where force
  // was set.
  struct Case {
    const char* what;
    EmailRouteArgs args;
    CodePageOpening want;
  } cases[] = {
      {"from the address page: only the countdown", make(x, false, std::nullopt, std::nullopt, std::nullopt),
       {A::alreadySent, x, true, false}},
      {"another method's account-exists: a forced code without the precheck", make(x, std::nullopt, true, true, false),
       {A::request, x, false, true}},
      {"asked to request, not forced", make(x, false, true, std::nullopt, std::nullopt), {A::request, x, true, false}},
      {"no argument: a code for the address in progress", make(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                               std::nullopt),
       {A::request, std::nullopt, true, false}},
      {"expired: a new code", make(x, true, std::nullopt, std::nullopt, std::nullopt),
       {A::request, std::nullopt, true, false}},
      {"an empty address", make("", false, true, true, std::nullopt), {A::request, std::nullopt, true, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(codePageOpening(c.args, true), c.want) << c.what;
}

TEST(EmailRoute, DelayTipForTheSlowWebmailDomains) {
  // The list comes as one comma-separated text; its entries are trimmed and the blank ones
  // dropped.
  const StringList domains = slowEmailDomains(" qq.com, foxmail.com ,,");
  EXPECT_EQ(domains, (StringList{"qq.com", "foxmail.com"}));
  struct Case {
    const char* email;
    bool tip;
  } cases[] = {
      {"12345@qq.com", true}, {"  me@foxmail.com ", true}, {"me@QQ.com", false},  // letter case as typed
      {"me@notqq.com", false}, {"qq.com", false},         {"@qq.com", false},      {"me@gmail.com", false},
  };
  // The address is trimmed, needs something before the @, and its domain must equal a listed one
  // exactly. A longer domain with the same ending does not match, nor does one in other letter
  // case.
  for (const auto& c : cases) EXPECT_EQ(emailDelayTipFor(c.email, domains), c.tip) << c.email;
  EXPECT_FALSE(emailDelayTipFor("me@qq.com", {}));
}

}  // namespace
}  // namespace tavo::ui::account
