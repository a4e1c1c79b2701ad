// The TV QR sign-in: a QR session polled every 2 s with one poll in flight, its statuses, the
// rebuilds and their reasons, the login it completes, replies of a superseded session; and the
// TV sign-in page's actions and reactions around it (e-mail steps, provider buttons, the
// account-exists view of a precheck failure).
#include "ui/account/tv/tv_qr_login.hpp"
#include "ui/account/tv/tv_sign_in.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "ui/account/tests/account_test_support.hpp"
#include "ui/shell/tests/test_support.hpp"

namespace tavo::ui::account {
namespace {

using testing::reply;

// A network failure as the API client reports it: not HTTP 200, the translated message.
ApiResponse networkFailure(const std::string& message) {
  // The status set by hand here is what sets this apart from a refusal such as reply(20005, ...):
  // a poll refused that way builds a new code, while a poll that ends in this failure keeps the
  // code on screen.
  ApiResponse r = reply(503, {}, message);
  r.httpStatus = 503;
  return r;
}

// Everything in the reply is derived from the token, so a payload, URL or secret seen later tells
// which session it came from. The expiry is in seconds here and in milliseconds in the state:
// 1'700'000'300 becomes 1'700'000'300'000.
ApiResponse created(const std::string& token = "tok-abc", std::int64_t id = 7) {
  return reply(0, {{"qr_id", id}, {"poll_secret", "secret-" + token}, {"qr_token", token}, {"expire", 1'700'000'300},
                   {"google_auth_url", "https://svc.test/g/" + token}, {"apple_auth_url", "https://svc.test/a/" + token}});
}

// A poll the service accepted, code 0, with the status merged into the extra fields. The object is
// taken by value because the status is written into it before it is moved on.
ApiResponse polled(const std::string& status, OrderedJson more = OrderedJson::object()) {
  more["status"] = status;
  return reply(0, std::move(more));
}

// One request as the code under test sent it. The log and the waiting queue both use this type,
// but only the queue's copy holds the callback; in the log it is null and must not be called.
struct Sent {
  std::string name;
  bool flag;
  OrderedJson body;
  ServiceReply done;
};

// Runs the QR login on a virtual clock and a hand-fed service. A request stays in the queue until
// a test answers it, so a test decides both when a poll is due and in which order replies arrive.
// Nothing happens between two calls of a test unless it advances the clock or answers a request.
struct QrFixture : ::testing::Test {
  home::VirtualScheduler sched;
  std::deque<Sent> pending;  // requests waiting for their answer
  std::vector<Sent> log;     // every request, in order
  // User token and login type of each login handed to the completion step, also when that step
  // fails or has not finished yet.
  std::vector<std::pair<std::string, LoginType>> completed;
  std::vector<ServiceReply*> unused;
  // Stands in for the step that completes a login. By default it succeeds before returning; tests
  // replace it to fail or to hold the callback back. It is looked up on every call, so replacing
  // it after SetUp takes effect.
  std::function<void(std::function<void(LoginResult)>)> completion = [](auto done) {
    LoginResult r;
    r.success = true;
    done(r);
  };
  // The phase after each reported change, in order, so a test can catch a phase that was passed
  // through only briefly. The page fixture installs another onChanged, and there this list stays
  // empty.
  std::vector<TvQrLoginPhase> phases;
  std::unique_ptr<TvQrLogin> qr;

  void SetUp() override {
    auto api = std::make_shared<const TvQrApi>(
        [this](const std::string& name, const std::string&, bool flag, OrderedJson body, ServiceReply done) {
          // The log takes a copy of the body, so this must come before the next line moves the
          // body into the queue.
          log.push_back({name, flag, body, nullptr});
          pending.push_back({name, flag, std::move(body), std::move(done)});
        });
    TvQrLoginDeps d{
        .sched = &sched,
        .api = [api] { return api; },
        .ensureDeviceId = [](auto done) { done("dev-1", {}); },
        .homeUiAbTest = [] { return std::string("b"); },
        .completeLogin =
            [this](const LoginResponse& login, LoginType t, std::function<void(LoginResult)> done) {
              // Recorded before the completion runs, so a test that holds the callback back can
              // still see that the login was handed over.
              completed.push_back({login.userToken, t});
              completion(std::move(done));
            },
        .tr = [](const std::string& key) { return "tr:" + key; },
    };
    qr = std::make_unique<TvQrLogin>(std::move(d));
    qr->onChanged = [this](const TvQrLoginState&, const TvQrLoginState& next) { phases.push_back(next.phase); };
  }
  // Answers the oldest waiting request, which must be of that name.
  void answer(const std::string& name, std::optional<ApiResponse> r) {
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on with the
    // request unanswered.
    ASSERT_FALSE(pending.empty()) << "no request waiting for " << name;
    // The request leaves the queue before its callback runs, because the callback may send the
    // next request at once, as a poll that ends in a new code does. That one then joins the end of
    // a consistent queue.
    Sent s = std::move(pending.front());
    pending.pop_front();
    ASSERT_EQ(s.name, name);
    // No value means that no reply came at all, which is when the error text is filled in. Testing
    // r beside the move is fine in either order of evaluation, since a moved-from optional still
    // has its value.
    s.done(std::move(r), r ? "" : "connection refused");
  }
  // Counts from the log, so answered requests and waiting ones both count.
  std::size_t count(const std::string& name) const {
    return std::count_if(log.begin(), log.end(), [&](const Sent& s) { return s.name == name; });
  }
  // Brings the login to a visible code. The queue must be empty beforehand, since answer() takes
  // the oldest request and would otherwise meet something other than the create. It can be called
  // again in the same test to begin a fresh session.
  void showing(const std::string& token = "tok-abc") {
    qr->start();
    answer("tvQrCreate", created(token));
    ASSERT_EQ(qr->state().phase, TvQrLoginPhase::showing);
  }
  // Lets the timer send the next poll and answers it.
  void pollWith(std::optional<ApiResponse> r) {
    // One full interval makes exactly one tick. This needs a running timer and no poll in flight;
    // otherwise no poll goes out and answer() fails for want of a request.
    sched.advance(kTvQrPollMs);
    answer("tvQrPoll", std::move(r));
  }
};

TEST_F(QrFixture, TheCodeShowsAndIsPolledEveryTwoSecondsOneAtATime) {
  qr->start();
  EXPECT_EQ(qr->state().phase, TvQrLoginPhase::loading);
  answer("tvQrCreate", created());
  const auto& s = qr->state();
  EXPECT_EQ(s.phase, TvQrLoginPhase::showing);
  EXPECT_EQ(s.payload, "tavo-tv-login:tok-abc");
  EXPECT_EQ(s.expire, 1'700'000'300'000);
  EXPECT_EQ(s.googleAuthUrl, "https://svc.test/g/tok-abc");
  EXPECT_EQ(s.appleAuthUrl, "https://svc.test/a/tok-abc");
  // The create goes out with the flag off and an empty body, whereas the poll below has the flag
  // on.
  EXPECT_FALSE(log[0].flag);
  EXPECT_EQ(log[0].body, OrderedJson::object());

  // The first poll is due one whole interval after the code shows, not at once: nothing at 1999
  // ms, one request at 2000 ms.
  sched.advance(1999);
  EXPECT_EQ(count("tvQrPoll"), 0u);
  sched.advance(1);
  ASSERT_EQ(count("tvQrPoll"), 1u);
  EXPECT_TRUE(log.back().flag);
  // The id and secret come from the create's reply and the device id from ensureDeviceId, so a
  // poll can only be built once a session exists. The precheck is asked for unless the user has
  // chosen to go on without it.
  EXPECT_EQ(log.back().body, OrderedJson({{"qr_id", 7}, {"poll_secret", "secret-tok-abc"}, {"device_id", "dev-1"},
                                          {"with_precheck", true},
                                          {"abtest", {{"home_bottom_main_area_ui_type", "b"}}}}));
  // A slow service: ticks while the poll waits are dropped.
  sched.advance(6000);
  // Three ticks fell in those 6000 ms and none sent a request, nor are they made up for later:
  // after the reply the count goes from 1 to 2 on the next tick, not to 4.
  EXPECT_EQ(count("tvQrPoll"), 1u);
  answer("tvQrPoll", polled("pending"));
  EXPECT_FALSE(qr->polling());
  sched.advance(2000);
  EXPECT_EQ(count("tvQrPoll"), 2u);
}

TEST_F(QrFixture, AFailedCreateShowsItAndKeepsTheLastMessage) {
  // Each row is the answer to a create that must not give a code: a refusal, a success lacking its
  // token, no reply, and a field of the wrong type.
  struct Case {
    const char* name;
    std::optional<ApiResponse> answer;
  } cases[] = {
      {"refused", reply(20003, {}, "busy")},
      {"no token", reply(0, {{"qr_id", 3}, {"poll_secret", "s"}})},
      {"no reply", std::nullopt},
      {"a token of the wrong type", reply(0, {{"qr_token", 5}})},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    showing();
    // Plants a message first, so the test can tell whether the failed create replaces it. In the
    // first row the service says "busy", yet "network down" must stay.
    pollWith(networkFailure("network down"));
    ASSERT_EQ(qr->state().errorText, "network down");
    qr->start();
    answer("tvQrCreate", k.answer);
    EXPECT_EQ(qr->state().phase, TvQrLoginPhase::createFailed);
    EXPECT_EQ(qr->state().errorText, "network down");
    // There is no session to ask about after a failed create, so the timer must stop. The 10 s
    // below would hold five ticks if it still ran.
    EXPECT_FALSE(qr->timerRunning());
    const auto polls = count("tvQrPoll");
    sched.advance(10'000);
    EXPECT_EQ(count("tvQrPoll"), polls);
  }
}

TEST_F(QrFixture, PollStatusesMoveThePhaseOrBuildANewCode) {
  // The reason is compared only for rows that rebuild; in the other two it is a filler. Rebuilding
  // is also the answer to anything unusable: an unknown status counts as expired, and a known
  // status lacking its data as an invalid response.
  struct Case {
    const char* name;
    ApiResponse answer;
    TvQrLoginPhase phase;
    bool rebuilt;
    TvQrRebuildReason reason;
  } cases[] = {
      {"pending", polled("pending"), TvQrLoginPhase::showing, false, TvQrRebuildReason::manual},
      {"scanned", polled("scanned"), TvQrLoginPhase::scannedWaiting, false, TvQrRebuildReason::manual},
      {"canceled", polled("canceled"), TvQrLoginPhase::loading, true, TvQrRebuildReason::canceled},
      {"expired", polled("expired"), TvQrLoginPhase::loading, true, TvQrRebuildReason::expired},
      {"a status nobody knows", polled("teleported"), TvQrLoginPhase::loading, true, TvQrRebuildReason::expired},
      {"confirmed without a login", polled("confirmed"), TvQrLoginPhase::loading, true,
       TvQrRebuildReason::invalidResponse},
      {"confirmed with an empty token", polled("confirmed", {{"login", {{"user_token", ""}}}}),
       TvQrLoginPhase::loading, true, TvQrRebuildReason::invalidResponse},
      {"precheck failure without its types", polled("precheck_fail", {{"email", "a@b.io"}}), TvQrLoginPhase::loading,
       true, TvQrRebuildReason::invalidResponse},
      {"refused session", reply(20005, {}, "session closed"), TvQrLoginPhase::loading, true,
       TvQrRebuildReason::businessError},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    showing();
    // Taken after showing(), whose own create is thereby left out, so the difference below is what
    // the poll alone caused.
    const auto creates = count("tvQrCreate");
    pollWith(k.answer);
    EXPECT_EQ(qr->state().phase, k.phase);
    EXPECT_EQ(count("tvQrCreate"), creates + (k.rebuilt ? 1 : 0));
    if (k.rebuilt) {
      EXPECT_EQ(qr->state().rebuildReason, k.reason);
      // The in-flight mark stays set across the rebuild, so ticks that fall before the new code
      // arrives cannot poll with the old session's secret. The create's reply clears it.
      EXPECT_TRUE(qr->polling());  // the poll ends with the new code
      answer("tvQrCreate", created("tok-new"));
      EXPECT_EQ(qr->state().payload, "tavo-tv-login:tok-new");
      EXPECT_FALSE(qr->polling());
    }
    // Holds for kept and rebuilt codes alike: none of these statuses may end the polling for good.
    EXPECT_TRUE(qr->timerRunning());
  }
  // Three rows say "confirmed" or fail the precheck without usable data; none of them may reach
  // the completion step.
  EXPECT_TRUE(completed.empty());
}

TEST_F(QrFixture, ARefusedSessionShowsTheServicesMessage) {
  showing();
  pollWith(reply(20005, {}, "session closed"));
  // The message is already there while the new code is still loading, so the user learns why the
  // old one went away.
  EXPECT_EQ(qr->state().errorText, "session closed");
  answer("tvQrCreate", created("tok-2"));
  EXPECT_EQ(qr->state().errorText, "session closed");  // kept across the rebuild
}

TEST_F(QrFixture, ANetworkFailureKeepsTheCodeUntilTheNextGoodPoll) {
  showing();
  pollWith(polled("scanned"));
  // The failure changes only the message. Phase and payload stay, because the session may well be
  // alive on the service and the phone may already have scanned it.
  pollWith(networkFailure("Network unstable"));
  EXPECT_EQ(qr->state().phase, TvQrLoginPhase::scannedWaiting);
  EXPECT_EQ(qr->state().payload, "tavo-tv-login:tok-abc");
  EXPECT_EQ(qr->state().errorText, "Network unstable");
  EXPECT_EQ(count("tvQrCreate"), 1u);
  pollWith(polled("pending"));  // the phone gave up its scan
  // A good poll is what clears the message, in contrast to a rebuild, which keeps it.
  EXPECT_EQ(qr->state().errorText, "");
  EXPECT_EQ(qr->state().phase, TvQrLoginPhase::showing);
}

TEST_F(QrFixture, AConfirmedSessionCompletesTheLogin) {
  showing();
  pollWith(polled("confirmed", {{"login", {{"user_token", "tv-token"}, {"user_id", 5}}}, {"login_type", 1}}));
  ASSERT_EQ(completed.size(), 1u);
  // Login type 1 in the reply maps to googleplay.
  EXPECT_EQ(completed[0], std::make_pair(std::string("tv-token"), LoginType::googleplay));
  EXPECT_EQ(qr->state().phase, TvQrLoginPhase::success);
  ASSERT_TRUE(qr->state().loginResult);
  EXPECT_TRUE(qr->state().loginResult->success);
  // Success ends the session, so the timer stops; the single poll counted after another 10 s is
  // the one that brought the confirmation.
  EXPECT_FALSE(qr->timerRunning());
  sched.advance(10'000);
  EXPECT_EQ(count("tvQrPoll"), 1u);

  // Without a login type the login counts as e-mail.
  showing("tok-2");
  pollWith(polled("confirmed", {{"login", {{"user_token", "tv-token-2"}}}}));
  EXPECT_EQ(completed.back().second, LoginType::email);
}

TEST_F(QrFixture, AFailedCompletionShowsWhyAndANewCodeThatIsPolled) {
  // Whatever the completion's own text (it goes to the log), the TV shows the generic message.
  const std::pair<std::string, std::string> cases[] = {{"token not written", "tr:failed_please_try_again"},
                                                       {"", "tr:failed_please_try_again"}};
  // Each row fails with a different text of its own and expects the same generic one, which shows
  // that the completion's message does not leak through, not even when it is empty.
  for (const auto& [message, shown] : cases) {
    SCOPED_TRACE(message);
    completion = [message](auto done) {
      LoginResult r;
      r.success = false;
      r.message = message;
      done(r);
    };
    showing();
    // Drops the phases recorded by showing(), so the count below covers only what this poll
    // caused.
    phases.clear();
    pollWith(polled("confirmed", {{"login", {{"user_token", "tv-token"}}}}));
    // Success must not be reported even for a moment, since the page navigates away on it.
    EXPECT_EQ(std::count(phases.begin(), phases.end(), TvQrLoginPhase::success), 0);
    EXPECT_EQ(qr->state().phase, TvQrLoginPhase::loading);
    // The failure happens on the TV, after the service confirmed, but it is reported with the same
    // reason as a refused session.
    EXPECT_EQ(qr->state().rebuildReason, TvQrRebuildReason::businessError);
    EXPECT_EQ(qr->state().errorText, shown);
    answer("tvQrCreate", created("tok-next"));
    EXPECT_EQ(qr->state().phase, TvQrLoginPhase::showing);
    EXPECT_EQ(qr->state().payload, "tavo-tv-login:tok-next");
    EXPECT_EQ(qr->state().errorText, shown);
    EXPECT_TRUE(qr->timerRunning());
    const auto polls = count("tvQrPoll");
    sched.advance(kTvQrPollMs);
    EXPECT_EQ(count("tvQrPoll"), polls + 1);
    // Empties the queue, which the next row's showing() relies on.
    answer("tvQrPoll", polled("pending"));
  }
}

TEST_F(QrFixture, ALoginCompletedAfterANewStartDoesNotShowSuccess) {
  std::function<void(LoginResult)> later;
  // Holds the completion open, so that a new start can come in between the confirmation and its
  // result.
  completion = [&](auto done) { later = std::move(done); };
  showing();
  pollWith(polled("confirmed", {{"login", {{"user_token", "tv-token"}}}}));
  ASSERT_TRUE(later);
  qr->start();
  LoginResult ok;
  ok.success = true;
  later(ok);
  // The login itself was handed over once and is not taken back; only its result is ignored,
  // because it belongs to a session that a newer start has replaced.
  EXPECT_EQ(completed.size(), 1u);
  EXPECT_EQ(qr->state().phase, TvQrLoginPhase::loading);
  EXPECT_FALSE(qr->state().loginResult);
}

TEST_F(QrFixture, RepliesOfASupersededSessionChangeNothing) {
  showing();
  sched.advance(kTvQrPollMs);  // poll of the first session in flight
  // The queue now holds the old poll and, behind it, the new create. Answering from the front
  // delivers the old session's reply while the new one is still loading.
  qr->start();
  answer("tvQrPoll", polled("scanned"));  // late: the first session's
  EXPECT_EQ(qr->state().phase, TvQrLoginPhase::loading);
  answer("tvQrCreate", created("tok-2"));
  EXPECT_EQ(qr->state().phase, TvQrLoginPhase::showing);
  // The old poll was in flight when the session changed; its mark must not carry over, or the new
  // code would never be polled.
  EXPECT_FALSE(qr->polling());

  // A create answered after a newer start is dropped as well.
  qr->start();
  // Two creates are waiting now, and the next answer goes to the first of them, which this call
  // has superseded.
  qr->start();
  answer("tvQrCreate", created("old"));
  EXPECT_EQ(qr->state().phase, TvQrLoginPhase::loading);
  answer("tvQrCreate", created("new"));
  EXPECT_EQ(qr->state().payload, "tavo-tv-login:new");
}

TEST_F(QrFixture, DisposalDropsTheReplyInFlightAndTheTimer) {
  showing();
  sched.advance(kTvQrPollMs);
  qr->dispose();
  // Disposal must cancel the timer itself, not just ignore its ticks.
  EXPECT_EQ(sched.liveTimers(), 0u);
  // Counted after dispose(), so the check below is about the late reply alone. That reply is a
  // confirmation, which would complete a login if it were still listened to.
  const auto changes = phases.size();
  answer("tvQrPoll", polled("confirmed", {{"login", {{"user_token", "tv-token"}}}}));
  EXPECT_EQ(phases.size(), changes);
  EXPECT_TRUE(completed.empty());
  EXPECT_EQ(sched.liveTimers(), 0u);
}

TEST_F(QrFixture, APrecheckFailureStopsPollingUntilTheUserGoesOn) {
  showing();
  pollWith(polled("precheck_fail", {{"email", "old@example.com"}, {"login_type", 0}, {"login_types", {2, 1}}}));
  EXPECT_EQ(qr->state().phase, TvQrLoginPhase::precheckFail);
  ASSERT_TRUE(qr->state().precheck);
  // The numbers map 0 to email, 1 to googleplay and 2 to apple, and the order of login_types is
  // kept: {2, 1} gives apple, then googleplay.
  EXPECT_EQ(*qr->state().precheck,
            (TvQrPrecheckInfo{"old@example.com", LoginType::email, {LoginType::apple, LoginType::googleplay}}));
  // Polling rests while the user decides; only continuing or a new start takes it up again.
  EXPECT_FALSE(qr->timerRunning());

  qr->continueWithoutPrecheck();
  EXPECT_EQ(qr->state().phase, TvQrLoginPhase::scannedWaiting);
  // The count goes from 1 to 2 without the clock having moved. This reply must then be answered
  // before the timer can send another poll.
  ASSERT_EQ(count("tvQrPoll"), 2u);  // at once
  EXPECT_EQ(log.back().body["with_precheck"], false);
  answer("tvQrPoll", polled("scanned"));
  pollWith(polled("scanned"));
  // The choice lasts for the session: a poll sent by the timer leaves the precheck off too, not
  // only the immediate one.
  EXPECT_EQ(log.back().body["with_precheck"], false);
  qr->start();  // a new code asks with the precheck again
  answer("tvQrCreate", created("tok-3"));
  pollWith(polled("pending"));
  EXPECT_EQ(log.back().body["with_precheck"], true);
}

// ---- the page ----

struct PageFixture : QrFixture {
  // Member order matters here. The key-value store is built from the platform, and the stores
  // below it from the key-value store, so each must be declared after what it uses.
  std::shared_ptr<ui::testing::MemPlatform> platform = std::make_shared<ui::testing::MemPlatform>();
  KeyValueStore kv{PrefMap{}, platform, std::make_shared<MemorySecureStore>()};
  AuthStore auth{kv};
  UiPrefsStore uiPrefs{kv};
  SessionStore session{kv};
  std::int64_t now = 1'700'000'000'000;
  CountdownTicker countdown{sched, [](int) {}};
  LoadingOverlay overlay;
  std::unique_ptr<LoginCompletion> completionStep;
  std::unique_ptr<EmailLogin> email;
  std::unique_ptr<TvSignIn> page;
  std::vector<TvSignInFocus> focus;
  // What the page asked of its surroundings, in order: navigations after a login, keys of success
  // toasts, and names of the login methods passed to recordFirstLoginOperation.
  std::vector<std::string> navigated, toasts, firstOps;
  // The native Google sign-in. It is unavailable by default, which makes the Google button fall
  // back to the QR view; tests replace it for other outcomes or to keep the sign-in open.
  std::function<void(std::function<void(TvNativeIdTokenResult)>)> native = [](auto done) {
    done(TvNativeIdTokenResult{TvNativeIdTokenStatus::unavailable, "", "", ""});
  };
  // One line per call: type, e-mail, token and whether the precheck was asked for. The result is
  // not given at once; a test passes it to providerDone.
  std::vector<std::string> providerCalls;
  std::function<void(LoginResult)> providerDone;

  void SetUp() override {
    // Must come first, since the page below takes a pointer to the QR login that this creates.
    QrFixture::SetUp();
    completionStep = std::make_unique<LoginCompletion>(testing::quietCompletionDeps(kv, auth, uiPrefs, session));
    EmailLoginDeps ed{
        .auth = &auth,
        .session = &session,
        .ui = &uiPrefs,
        .overlay = &overlay,
        .completion = completionStep.get(),
        .nowMs = [this] { return now; },
        .post =
            [this](const std::string& name, const std::string&, bool flag, OrderedJson body, ServiceReply done) {
              // E-mail requests join the same log and queue as the QR ones, so answer() meets both
              // kinds in the order they were sent, and a waiting poll would have to be answered
              // first.
              log.push_back({name, flag, body, nullptr});
              pending.push_back({name, flag, std::move(body), std::move(done)});
            },
        .ensureDeviceId = [](auto done) { done("dev-1", {}); },
        .track = [](const std::string&, const OrderedJson&) {},
        .showErrorToast = [](const std::string&) {},
    };
    email = std::make_unique<EmailLogin>(std::move(ed));
    // Replaces the base fixture's recorder and routes changes to the page. The check covers the
    // times when there is no page: before it is built below and after TearDown.
    qr->onChanged = [this](const TvQrLoginState& p, const TvQrLoginState& n) {
      if (page) page->qrChanged(p, n);
    };
    // This translation wraps keys as "<key>" whereas the QR login's gives "tr:key", so an expected
    // text also shows which of the two produced it.
    TvSignInDeps d{
        .sched = &sched,
        .email = email.get(),
        .countdown = &countdown,
        .qr = qr.get(),
        .tr = [](const std::string& key) { return "<" + key + ">"; },
        .recordFirstLoginOperation = [this](LoginType t) { firstOps.push_back(loginTypeName(t)); },
        .nativeGoogleLogin = [this](auto done) { native(std::move(done)); },
        .providerLogin =
            [this](LoginType t, const std::string& mail, const std::string& token, bool withPrecheck,
                   std::function<void(LoginResult)> done) {
              providerCalls.push_back(std::string(loginTypeName(t)) + " " + mail + " " + token + " " +
                                      (withPrecheck ? "precheck" : "no-precheck"));
              providerDone = std::move(done);
            },
        .navigateAfterLogin = [this](const LoginResult& r) { navigated.push_back(r.success ? "home" : "failed"); },
        .showSuccessToast = [this](const std::string& key) { toasts.push_back(key); },
    };
    page = std::make_unique<TvSignIn>(std::move(d), "");
    page->onFocus = [this](TvSignInFocus f) { focus.push_back(f); };
    // After these three steps each page test begins with a visible code for tok-abc, an empty
    // queue and a running poll timer.
    page->opened();
    sched.frame();
    answer("tvQrCreate", created());
  }
  // The page holds raw pointers to the e-mail login, the countdown and the QR login, so it goes
  // before any of them.
  void TearDown() override { page.reset(); }
  const TvSignInState& st() const { return page->state(); }
};

TEST_F(PageFixture, TheEmailStepChecksTheAddressAndOpensTheCodeStep) {
  page->chooseEmail();
  // The focus request comes with the next frame after the step changes, so the test runs one
  // before it looks.
  sched.frame();
  EXPECT_EQ(st().view, LoginTvStep::email);
  EXPECT_EQ(focus.back(), TvSignInFocus::emailField);

  // A bad address is caught on the TV: the message appears and no request is sent.
  page->setEmailText("not an address");
  page->sendTvEmailCode();
  EXPECT_EQ(st().errorText, "<email_invalid>");
  EXPECT_EQ(count("sendEmailVerifyCode"), 0u);

  // The surrounding spaces are dropped before sending, as the body checked further down shows.
  page->setEmailText("  me@example.com ");
  page->sendTvEmailCode();
  EXPECT_TRUE(st().busy);
  EXPECT_EQ(st().errorText, "");
  page->sendTvEmailCode();  // ignored while busy
  EXPECT_TRUE(page->back());  // busy: back does nothing
  EXPECT_EQ(st().view, LoginTvStep::email);
  // The address belongs to an account with other methods: on TV the code goes out anyway.
  answer("sendEmailVerifyCode", reply(20016, {{"login_types", {2}}}, "exists"));
  // The second request followed from the first one's answer, without the user doing anything. It
  // differs in with_precheck being false, and the page stays busy until it is answered too.
  ASSERT_EQ(count("sendEmailVerifyCode"), 2u);
  EXPECT_EQ(log.back().body, OrderedJson({{"email", "me@example.com"}, {"with_precheck", false}}));
  answer("sendEmailVerifyCode", reply(0, {{"verify_id", 8}}));
  EXPECT_FALSE(st().busy);
  EXPECT_EQ(st().view, LoginTvStep::code);
  // The resend countdown has started only now that the service accepted the request.
  EXPECT_EQ(countdown.value(), 30);
  sched.frame();
  EXPECT_EQ(focus.back(), TvSignInFocus::codeField);
}

TEST_F(PageFixture, TheSixthCharacterSendsTheCode) {
  // Sending works from the typed address alone; the e-mail step need not have been opened first.
  page->setEmailText("me@example.com");
  page->sendTvEmailCode();
  answer("sendEmailVerifyCode", reply(0, {{"verify_id", 8}}));
  page->setCodeText("12345");
  EXPECT_EQ(count("emailLogin"), 0u);
  page->setCodeText("123456");
  ASSERT_EQ(count("emailLogin"), 1u);
  // The code is typed as text but sent as a number.
  EXPECT_EQ(log.back().body["verify_code"], 123456);
  EXPECT_TRUE(page->back());  // busy: back does nothing
  EXPECT_EQ(st().view, LoginTvStep::code);
  answer("emailLogin", reply(20012, {}, "expired"));
  EXPECT_EQ(st().errorText, "<code_expired>");
  // The refused code is emptied, so that the user types a full new one and its sixth character
  // sends again.
  EXPECT_EQ(st().code, "");
  // No frame has run since SetUp, so this request for the code field came at once.
  EXPECT_EQ(focus.back(), TvSignInFocus::codeField);
  page->setCodeText("6");  // typing clears the message
  EXPECT_EQ(st().errorText, "");
  // "enter_email" keeps the address.
  page->enterEmail();
  EXPECT_EQ(st().view, LoginTvStep::email);
  EXPECT_EQ(st().email, "me@example.com");
}

TEST_F(PageFixture, AppleShowsItsQrCodeAndGoogleFallsBackToIt) {
  page->startTvThirdPartyLogin(LoginType::apple, false);
  EXPECT_EQ(st().view, LoginTvStep::oauthQr);
  EXPECT_EQ(st().selectedMethod, LoginType::apple);
  // Apple has no native sign-in step here: the view opens straight away, nothing is left pending
  // and the provider login is not called.
  EXPECT_FALSE(st().pendingMethod);
  EXPECT_TRUE(providerCalls.empty());
  EXPECT_TRUE(page->back());
  EXPECT_EQ(st().view, LoginTvStep::choose);
  sched.frame();
  // Back returns the focus to the button that opened the view, not to the start of the page.
  EXPECT_EQ(focus.back(), TvSignInFocus::appleButton);

  page->startTvThirdPartyLogin(LoginType::googleplay, true);  // no Google sign-in on this TV
  EXPECT_EQ(st().view, LoginTvStep::oauthQr);
  EXPECT_EQ(st().selectedMethod, LoginType::googleplay);
  EXPECT_FALSE(st().pendingMethod);
  // Both choices are recorded when the button is used, although neither led to a provider login.
  EXPECT_EQ(firstOps, (std::vector<std::string>{"apple", "googleplay"}));
}

TEST_F(PageFixture, NativeGoogleOutcomes) {
  // Outcomes that end the native sign-in without a token. Cancelling is silent, a failure shows
  // its own text, and an empty text is replaced by a general notice.
  struct Case {
    const char* name;
    TvNativeIdTokenResult result;
    LoginTvStep view;
    std::string error;
  } cases[] = {
      {"canceled", {TvNativeIdTokenStatus::canceled, "", "", ""}, LoginTvStep::choose, ""},
      {"failed", {TvNativeIdTokenStatus::failed, "", "", "no account"}, LoginTvStep::choose, "no account"},
      {"failed without text", {TvNativeIdTokenStatus::failed, "", "", ""}, LoginTvStep::choose,
       "<notice_google_login_failed>"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    native = [&](auto done) { done(k.result); };
    page->startTvThirdPartyLogin(LoginType::googleplay, true);
    EXPECT_EQ(st().view, k.view);
    EXPECT_EQ(st().errorText, k.error);
    EXPECT_FALSE(st().pendingMethod);
  }
  // A signed-in Google account: its token goes to the service with the precheck.
  native = [](auto done) { done(TvNativeIdTokenResult{TvNativeIdTokenStatus::success, "id-tok", "g@x.io", ""}); };
  page->startTvThirdPartyLogin(LoginType::googleplay, true);
  // Comparing the whole list also proves that none of the three outcomes above reached the
  // provider login.
  ASSERT_EQ(providerCalls, std::vector<std::string>{"googleplay g@x.io id-tok precheck"});
  LoginResult exists;
  exists.message = "account_exists";
  // The methods arrive as names here, while a poll's precheck failure gives them as numbers; both
  // end up as the same list of types.
  exists.data = {{"email", "g@x.io"}, {"existing_login_types", {"email", "apple"}}};
  providerDone(exists);
  EXPECT_EQ(st().view, LoginTvStep::accountExists);
  ASSERT_TRUE(st().accountExists);
  // The view has its own order: the reply names email first, but apple comes first here.
  EXPECT_EQ(st().accountExists->methods, (std::vector<LoginType>{LoginType::apple, LoginType::email}));
  page->continueSameMethod();
  // Continuing reuses the e-mail and token from the first attempt and only turns the precheck off,
  // so the user need not sign in to Google again.
  EXPECT_EQ(providerCalls.back(), "googleplay g@x.io id-tok no-precheck");
  LoginResult ok;
  ok.success = true;
  providerDone(ok);
  EXPECT_EQ(navigated, std::vector<std::string>{"home"});
  EXPECT_EQ(toasts, std::vector<std::string>{"notice_google_login_successful"});
}

TEST_F(PageFixture, APrecheckFailureOpensTheAccountExistsViewAndContinuingSignsIn) {
  pollWith(polled("scanned"));
  pollWith(polled("precheck_fail", {{"email", "old@example.com"}, {"login_type", 2}, {"login_types", {0, 2}}}));
  EXPECT_EQ(st().view, LoginTvStep::accountExists);
  ASSERT_TRUE(st().accountExists);
  // Types {0, 2} arrive as email, apple and are shown as apple, email, the same order as after a
  // native sign-in.
  EXPECT_EQ(st().accountExists->methods, (std::vector<LoginType>{LoginType::apple, LoginType::email}));
  // There is no provider token because this account came through the QR session. Continuing
  // therefore polls that session again instead of calling the provider login.
  EXPECT_FALSE(st().accountExists->idToken);
  sched.frame();
  EXPECT_EQ(focus.back(), TvSignInFocus::back);

  page->continueSameMethod();
  EXPECT_TRUE(st().continuing);
  EXPECT_EQ(log.back().body["with_precheck"], false);
  // Answers the poll that continuing sent at once; the confirmation runs through the completion
  // step and then the page's navigation.
  answer("tvQrPoll", polled("confirmed", {{"login", {{"user_token", "tv-token"}}}, {"login_type", 2}}));
  EXPECT_EQ(navigated, std::vector<std::string>{"home"});
}

TEST_F(PageFixture, AFailedQrCompletionKeepsThePageWithItsMessage) {
  completion = [](auto done) {
    LoginResult r;
    r.success = false;
    r.message = "session stores unavailable";
    done(r);
  };
  pollWith(polled("confirmed", {{"login", {{"user_token", "tv-token"}}}}));
  EXPECT_TRUE(navigated.empty());
  EXPECT_TRUE(toasts.empty());
  // The "tr:" form shows that this is the QR login's own message, kept in its state rather than
  // written by the page.
  EXPECT_EQ(qr->state().errorText, "tr:failed_please_try_again");
  answer("tvQrCreate", created("tok-2"));
  EXPECT_EQ(qr->state().phase, TvQrLoginPhase::showing);
  EXPECT_TRUE(qr->timerRunning());
}

TEST_F(PageFixture, ACodeRebuiltWhileContinuingShowsTheQrViewWithCodeExpired) {
  pollWith(polled("precheck_fail", {{"email", "old@example.com"}, {"login_type", 0}, {"login_types", {1}}}));
  page->continueSameMethod();
  // Expiry during the continuation rebuilds the code, so there is no longer a session to continue
  // and the page must leave the account-exists view.
  answer("tvQrPoll", polled("expired"));
  EXPECT_FALSE(st().continuing);
  EXPECT_EQ(st().view, LoginTvStep::oauthQr);
  EXPECT_EQ(st().errorText, "<code_expired>");
  // An e-mail account's QR view is the Google one.
  EXPECT_EQ(st().selectedMethod, LoginType::email);
}

TEST_F(PageFixture, APrecheckDuringAGoogleSignInWaitsForItsEnd) {
  std::function<void(TvNativeIdTokenResult)> finishNative;
  // Keeps the native sign-in open. The QR polling goes on meanwhile, so both ways of signing in
  // can report at the same time.
  native = [&](auto done) { finishNative = std::move(done); };
  page->startTvThirdPartyLogin(LoginType::googleplay, true);
  ASSERT_TRUE(st().pendingMethod);
  pollWith(polled("precheck_fail", {{"email", "old@example.com"}, {"login_type", 1}, {"login_types", {0}}}));
  // Changing the view now would pull the page from under the sign-in the user is busy with, so the
  // failure is only remembered.
  EXPECT_EQ(st().view, LoginTvStep::choose);  // held back
  EXPECT_TRUE(st().pendingPrecheck);
  // Cancelling frees the page, and the remembered failure is shown because the QR login is still
  // in its precheck phase.
  finishNative({TvNativeIdTokenStatus::canceled, "", "", ""});
  EXPECT_EQ(st().view, LoginTvStep::accountExists);
  EXPECT_FALSE(st().pendingPrecheck);

  // Held back again, but the code moved on before the sign-in ended: nothing shows.
  page->back();
  page->startTvThirdPartyLogin(LoginType::googleplay, true);
  // A new code has been requested by now, and its create must be answered before any poll can go
  // out.
  answer("tvQrCreate", created("tok-2"));
  pollWith(polled("precheck_fail", {{"email", "old@example.com"}, {"login_type", 1}, {"login_types", {0}}}));
  ASSERT_TRUE(st().pendingPrecheck);
  page->activateQrTile();
  finishNative({TvNativeIdTokenStatus::canceled, "", "", ""});
  // The same cancel opened the account-exists view above; here the remembered failure no longer
  // matches the QR login's phase and is dropped.
  EXPECT_EQ(st().view, LoginTvStep::choose);
}

TEST_F(PageFixture, BackOnAScannedCodeAbandonsIt) {
  page->startTvThirdPartyLogin(LoginType::apple, false);
  pollWith(polled("scanned"));
  // Counted after the scan, so the one additional create below is due to back() alone.
  const auto creates = count("tvQrCreate");
  page->back();
  // Leaving after a scan asks for a new session, which makes the scanned one superseded: a late
  // confirmation from the phone no longer counts.
  EXPECT_EQ(count("tvQrCreate"), creates + 1);
  EXPECT_EQ(qr->state().phase, TvQrLoginPhase::loading);
  page->activateQrTile();  // OK while loading does nothing
  // The create from back() is still waiting; a second one would only supersede it.
  EXPECT_EQ(count("tvQrCreate"), creates + 1);
}

TEST_F(PageFixture, ANetworkNoticeOnThePageGoesWithTheQrMessage) {
  page->chooseEmail();
  page->setEmailText("me@example.com");
  page->sendTvEmailCode();
  answer("sendEmailVerifyCode", networkFailure("<network_unstable_retry>"));
  EXPECT_EQ(st().errorText, "<network_unstable_retry>");
  // The poll fails with the same text the page already shows from its own request, so the two
  // messages look like one to the user.
  pollWith(networkFailure("<network_unstable_retry>"));
  EXPECT_EQ(st().errorText, "<network_unstable_retry>");
  pollWith(polled("pending"));
  // The good poll cleared the QR login's message and the page's went with it, although the page's
  // had come from the e-mail request. Without this the user would read of a network problem that
  // is over.
  EXPECT_EQ(st().errorText, "");
}

}  // namespace
}  // namespace tavo::ui::account
