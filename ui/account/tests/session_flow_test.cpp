// The session's life on this device: a login reply becomes a stored session (rolled back when
// a later step fails), the user's information is read again, and a sign-out or a confirmed
// deletion leaves nothing of the account behind, in a fixed order, whatever the service, the
// core or the tunnel do.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "ui/account/login_completion.hpp"
#include "ui/account/sign_out.hpp"
#include "ui/account/tests/account_test_support.hpp"
#include "ui/shell/tests/test_support.hpp"

namespace tavo::ui::account {
namespace {

// Preferences in memory whose listed keys refuse every write.
struct FailingPlatform : ui::testing::MemPlatform {
  // Keys are compared exactly as the platform receives them, so an entry needs the "tavoapp."
  // prefix that the kv calls in these tests leave out.
  std::set<std::string> refuse;
  // A refused write returns false before the base class is reached, so the value stored earlier
  // stays as it was.
  bool write(const std::string& k, const PrefValue& v) override {
    if (refuse.count(k)) return false;
    return MemPlatform::write(k, v);
  }
};

// Code 0 stands for success throughout these tests; the data is an empty object, never null.
ApiResponse reply(std::int64_t code, const std::string& message = "") {
  return testing::reply(code, OrderedJson::object(), message);
}

// A file that cannot be opened also gives "", so an empty result alone does not show that the file
// exists.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The three stores share one kv, which is built on platform, so the members must stay declared in
// this order: platform, kv, then the stores. State put in through one store can be checked through
// kv as well.
struct SessionFixture : ::testing::Test {
  std::shared_ptr<FailingPlatform> platform = std::make_shared<FailingPlatform>();
  KeyValueStore kv{PrefMap{}, platform, std::make_shared<MemorySecureStore>()};
  AuthStore auth{kv};
  UiPrefsStore ui{kv};
  SessionStore session{kv};
  // The process id keeps test processes running side by side apart. Tests within one process share
  // the path, which is why TearDown removes the whole tree.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tavo-session-" + std::to_string(::getpid()));
  // Nothing here creates "sub", so the code that writes the cache has to make the directory
  // itself; the first test checks its mode too.
  std::string cache = (dir / "sub" / "login.cache").string();
  // Each stub adds its name when it is called, so comparing this list checks both which steps ran
  // and their order.
  std::vector<std::string> journal;
  std::vector<std::pair<std::string, OrderedJson>> events;
  std::vector<UiNotice> notices;
  // Holds the callback of a user information request that found userInfo empty, so that a test can
  // answer it later.
  std::function<void(std::optional<UserInfo>, std::string)> pendingUserInfo;
  std::optional<UserInfo> userInfo;

  void TearDown() override { std::filesystem::remove_all(dir); }

  // The stubs capture this and read userInfo and cache only when called. A test may therefore
  // change the answers after building the object, but the fixture must outlive it.
  LoginCompletionDeps completionDeps() {
    LoginCompletionDeps d{
        .kv = &kv,
        .auth = &auth,
        .ui = &ui,
        .session = &session,
        .loginCachePath = [this] { return cache; },
        .scheduleAnalyticsFlush = [this] { journal.push_back("flush"); },
        .track = [this](const std::string& e, const OrderedJson& p) { events.emplace_back(e, p); },
        .invalidateInvite = [this] { journal.push_back("invite"); },
        .getUserInfo =
            [this](auto cb) {
              // With userInfo set the answer comes inside the call and the login runs on
              // synchronously; without it the login stays halfway until the test calls
              // pendingUserInfo.
              journal.push_back("userInfo");
              if (userInfo) cb(userInfo, "");
              else pendingUserInfo = cb;
            },
        .goLocation = [this](const std::string& l) { journal.push_back("go " + l); },
        .postNotice = [this](const UiNotice& n) { notices.push_back(n); },
        .refreshNodeRegions =
            [this](std::function<void()> done) {
              // Calling done at once lets the next step start before this stub returns, so a test
              // needs no event loop.
              journal.push_back("regions");
              done();
            },
        .loadTunnelData =
            [this](std::function<void()> done) {
              journal.push_back("tunnel");
              done();
            },
        .refreshTray = [this] { journal.push_back("tray"); },
    };
    return d;
  }

  // The id list {7, 9} is deliberately shorter than the one in info(), {7, 9, 11}, so a test can
  // tell which of the two replies was stored last.
  LoginResponse loginReply(bool newUser) {
    LoginResponse r;
    r.head = reply(0);
    r.newUser = newUser;
    r.userToken = "tok-1";
    r.userId = 42;
    r.email = "me@example.com";
    r.netToken = "net-1";
    r.vlessUserId = {7, 9};
    r.abtest.homeBottomMainAreaUiType = "b";
    return r;
  }
  // The account fields are filled for error codes too, so a test can show that a refused reply's
  // contents are not taken over.
  UserInfo info(std::int64_t code) {
    UserInfo u;
    // Assigns only the ApiResponse part of the object; the user fields are set below.
    static_cast<ApiResponse&>(u) = reply(code, code ? "login expired" : "");
    u.userId = 42;
    u.email = "me@example.com";
    u.vlessUserId = {7, 9, 11};
    u.invited = true;
    u.registerTime = 1700;
    u.inviteDeadline = 1800;
    return u;
  }
};

TEST_F(SessionFixture, CompleteLoginStoresTheSessionThenRefreshes) {
  userInfo = info(0);
  // Leftovers of an earlier code sign-in and an earlier random layout choice, which a completed
  // login has to clear; the expectations further down look for 0, "" and an absent key.
  auth.setLastVerifyId(5);
  auth.setLastAttemptId("attempt");
  auth.setLastEmailVerifyExpire(123);
  ui.setRandomHomeBottomMainAreaUiType("a");
  LoginCompletion c(completionDeps());
  std::optional<LoginResult> result;
  c.completeLogin(loginReply(true), LoginType::email, [&](LoginResult r) { result = r; });
  // Checks that the callback ran before reading through the optional, and prints the login's own
  // message if it failed.
  ASSERT_TRUE(result && result->success) << (result ? result->message : "no result");
  EXPECT_EQ(result->data, OrderedJson({{"new_user", true}}));
  EXPECT_EQ(journal, (std::vector<std::string>{"flush", "invite", "userInfo", "regions", "tunnel", "tray"}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "client_verify_email_code");
  EXPECT_EQ(auth.state().token, "tok-1");
  EXPECT_EQ(readFile(cache), "tok-1");
  // The word struct is needed because the function stat hides the type of the same name.
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  // The mask drops the file type bits. 0600 lets only the owner read and write the token; the
  // directory needs 0700 because entering it takes the execute bit.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(auth.state().lastVerifyId, 0);
  EXPECT_EQ(auth.state().lastAttemptId, "");
  EXPECT_FALSE(auth.state().lastEmailVerifyExpire);
  // Looks in the store itself: the key must be gone, not merely unset in the state held in memory.
  EXPECT_FALSE(kv.contains("com.tavo.cc/lastEmailVerifyExpire"));
  EXPECT_EQ(ui.state().loginType, 0);
  EXPECT_EQ(ui.state().randomHomeBottomMainAreaUiType, "");
  // The reply carried "b" and the stored value is "B", so the letter is upper-cased on the way in.
  EXPECT_EQ(ui.state().homeBottomMainAreaUiType, "B");
  EXPECT_EQ(ui.state().appLibraryOnboardingUserIdList, std::vector<std::int64_t>{42});
  // The user information wins over the login reply.
  EXPECT_EQ(session.state().vlessUserIds, (std::vector<std::int64_t>{7, 9, 11}));
  EXPECT_TRUE(session.state().invited);
  EXPECT_EQ(session.state().inviteDeadline, 1800);
  // new_user is true in the result, but info() marks the user as invited, and that alone turns the
  // invitation off.
  EXPECT_EQ(locationAfterLogin(*result, session.state().invited), "/home?show_invitation=false");
  // A new user signing in again is not listed twice.
  c.completeLogin(loginReply(true), LoginType::email, [&](LoginResult r) { result = r; });
  EXPECT_EQ(ui.state().appLibraryOnboardingUserIdList.size(), 1u);
}

TEST_F(SessionFixture, ReturningUsersAreAppendedToTheClosedTipListsEachTime) {
  userInfo = info(0);
  LoginCompletion c(completionDeps());
  // The same user 42 signs in twice, and the lists end as {42, 42}: unlike the onboarding list,
  // these are not checked for duplicates.
  for (int i = 0; i < 2; ++i) c.completeLogin(loginReply(false), LoginType::apple, [](LoginResult) {});
  EXPECT_TRUE(ui.state().haveShowedSmartModeTip);
  EXPECT_EQ(ui.state().haveClosedSmartModeTipUserIdList, (std::vector<std::int64_t>{42, 42}));
  EXPECT_EQ(kv.readUserIds("com.tavo.cc/haveClosedGlobalModeTipUserIdList"), (std::vector<std::int64_t>{42, 42}));
  EXPECT_TRUE(ui.state().appLibraryOnboardingUserIdList.empty());
  EXPECT_TRUE(events.empty());  // only e-mail sign-ins record the code event
}

// Covers both ways a login can break once the token is stored: a store refuses a write during the
// call, or the user information comes back unreadable later. Both must end with the token, the
// account fields and the cache file empty.
TEST_F(SessionFixture, AFailureAfterTheTokenRollsTheSessionBack) {
  struct Case {
    const char* name;
    bool refuseVless;
    bool brokenUserInfo;
  };
  for (const Case& k : {Case{"a store write", true, false}, Case{"an unreadable user information", false, true}}) {
    SCOPED_TRACE(k.name);
    // Each round starts signed out by its own doing, so the second does not rely on the first
    // having rolled back properly.
    auth.setAuthToken("");
    auth.setUserId(0);
    auth.setUserEmail("");
    setLoginTokenCache(cache, "");
    platform->refuse.clear();
    if (k.refuseVless) platform->refuse.insert("tavoapp.com.tavo.cc/vlessUserId");
    // Leaves the request for the user information unanswered, so the second case can look at the
    // session in its halfway state.
    userInfo.reset();
    LoginCompletion c(completionDeps());
    std::optional<LoginResult> result;
    c.completeLogin(loginReply(false), LoginType::email, [&](LoginResult r) { result = r; });
    // In the store case the result has already arrived by now; here the login still waits, and
    // only the empty answer below makes it fail.
    if (k.brokenUserInfo) {
      ASSERT_TRUE(pendingUserInfo);
      EXPECT_EQ(auth.state().token, "tok-1");  // stored while the information is read
      pendingUserInfo(std::nullopt, "unreadable reply");
    }
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->success);
    EXPECT_FALSE(result->message.empty());
    EXPECT_EQ(auth.state().token, "");
    EXPECT_EQ(auth.state().userId, 0);
    EXPECT_EQ(auth.state().userEmail, "");
    EXPECT_EQ(readFile(cache), "");
    // The login reply carried {7, 9}, so an empty list shows that these ids do not survive the
    // failure either.
    EXPECT_TRUE(session.state().vlessUserIds.empty());
  }
}

TEST_F(SessionFixture, RefreshUserInfoNeedsATokenAndTreatsAnExpiredLogin) {
  LoginCompletion c(completionDeps());
  userInfo = info(0);
  // userInfo is ready at this point, so the empty journal means the request was never made, not
  // that it went unanswered.
  c.refreshUserInfo({});
  EXPECT_TRUE(journal.empty());  // no token: nothing sent
  auth.setAuthToken("tok");
  // Both codes count as an expired login: the server's message becomes a notice and the user is
  // sent to the login page.
  for (std::int64_t code : {401, 20001}) {
    journal.clear();
    notices.clear();
    userInfo = info(code);
    // Starts with a value, so the check below passes only if the callback ran and handed over an
    // empty optional.
    std::optional<std::string> error = "unset";
    c.refreshUserInfo([&](std::optional<std::string> e) { error = e; });
    EXPECT_FALSE(error);
    EXPECT_EQ(journal, (std::vector<std::string>{"userInfo", "go /login"}));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, "login expired");
  }
  // This reply still carries user id 42; the id staying 0 shows that nothing of it was stored.
  userInfo = info(500);
  journal.clear();
  c.refreshUserInfo({});
  EXPECT_EQ(journal, std::vector<std::string>{"userInfo"});  // other codes change nothing
  EXPECT_EQ(auth.state().userId, 0);
}

// The invitation needs new_user to be the boolean true and the user not to be invited yet. The
// string "true" and a missing key both count as not new.
TEST_F(SessionFixture, LocationAfterLoginOffersTheInvitationOnlyToNewUninvitedUsers) {
  struct Case {
    OrderedJson data;
    bool invited;
    const char* want;
  } cases[] = {
      {{{"new_user", true}}, false, "/home?show_invitation=true"},
      {{{"new_user", true}}, true, "/home?show_invitation=false"},
      {{{"new_user", false}}, false, "/home?show_invitation=false"},
      {{{"new_user", "true"}}, false, "/home?show_invitation=false"},
      {OrderedJson::object(), false, "/home?show_invitation=false"},
  };
  for (const auto& k : cases) {
    LoginResult r;
    r.success = true;
    r.data = k.data;
    EXPECT_EQ(locationAfterLogin(r, k.invited), k.want) << k.data.dump();
  }
}

// The first recorded value wins: after "email_sign_in", the call with "skip_login" changes neither
// the preference nor the number of events.
TEST_F(SessionFixture, FirstLoginOperationIsRecordedOnce) {
  LoginCompletion c(completionDeps());
  c.recordFirstLoginOperation(LoginCompletion::firstLoginOperationOf(LoginType::email));
  c.recordFirstLoginOperation("skip_login");
  EXPECT_EQ(ui.state().firstLoginOperation, "email_sign_in");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, OrderedJson({{"client_value", "email_sign_in"}}));
  EXPECT_EQ(LoginCompletion::firstLoginOperationOf(LoginType::apple), "apple_sign_in");
  EXPECT_EQ(LoginCompletion::firstLoginOperationOf(LoginType::googleplay), "google_sign_in");
}

// ---- sign-out and deletion ----

struct SignOutFixture : SessionFixture {
  // The overlay is real, so the tests can see whether it is still up while a reply is outstanding.
  LoadingOverlay overlay;
  ServiceReply pendingLogout;
  // The token as it stood when the logout request was issued. It has to be the old one, which
  // proves that the request leaves before the token is emptied.
  std::optional<std::string> logoutTokenAtIssue;
  // The service replies with code 0, reports a failed connection without a reply, or keeps the
  // callback in pendingLogout for the test to call.
  enum class Service { answers, stopped, slow } service = Service::answers;
  // With throws, the stub raises before calling done, so the clean-up has to go on without ever
  // hearing back from the tunnel.
  enum class Stop { done, fails, throws } stop = Stop::done;
  std::vector<VpnStopReason> stops;
  ServiceReply pendingConfirm;
  // Zero confirms the deletion, another number refuses it, and an empty value parks the request in
  // pendingConfirm.
  std::optional<std::int64_t> confirmCode = 0;

  // Signs an account in on every store and in the cache file. Tests with several rounds call it
  // again, as each round clears the session; it does not reset journal or stops.
  void SetUp() override {
    auth.setAuthToken("tok-1");
    setLoginTokenCache(cache, "tok-1");
    auth.setUserId(42);
    auth.setUserEmail("me@example.com");
    auth.setNetToken("net-1");
    session.setVlessUserIds({7, 9});
    session.setInviteDeadline(1800);
  }

  // As in completionDeps(), the stubs read service, stop and confirmCode when called, so one
  // controller can be taken through several outcomes.
  ProfileDeps deps() {
    ProfileDeps d{
        .auth = &auth,
        .session = &session,
        .overlay = &overlay,
        .setTokenCache =
            [this](const std::string& t) {
              // Logs the step and also writes the real file, so that expectSignedOut() can read
              // the result from disk.
              journal.push_back(t.empty() ? "cache emptied" : "cache set");
              setLoginTokenCache(cache, t);
            },
        .logout =
            [this](ServiceReply done) {
              journal.push_back("logout sent");
              logoutTokenAtIssue = auth.state().token;
              if (service == Service::answers) done(reply(0), "");
              else if (service == Service::stopped) done(std::nullopt, "connection refused");
              else pendingLogout = done;
            },
        .confirmAccountDeletion =
            [this](const std::string& token, ServiceReply done) {
              journal.push_back("confirm " + token);
              if (confirmCode) done(reply(*confirmCode, *confirmCode ? "expired" : ""), "");
              else pendingConfirm = done;
            },
        .invalidateInvite = [this] { journal.push_back("invite"); },
        .syncMode = [this] { journal.push_back("mode"); },
        .stopTunnel =
            [this](VpnStopReason r, std::function<void(std::optional<std::string>)> done) {
              // Logged before the throw, so afterStop() finds its starting point in that case too.
              journal.push_back("stop");
              stops.push_back(r);
              if (stop == Stop::throws) throw std::runtime_error("bridge down");
              done(stop == Stop::fails ? std::optional<std::string>("VpnDisconnectFailed(system)") : std::nullopt);
            },
        .refreshTray = [this] { journal.push_back("tray"); },
        .clearSkeinsLocal =
            [this](std::function<void()> done) {
              journal.push_back("skeins");
              done();
            },
        .clearConnectionHistory =
            [this](std::function<void()> done) {
              journal.push_back("history");
              done();
            },
        .setHomeUiFlagOff = [this] { journal.push_back("home flag"); },
        .goLocation = [this](const std::string& l) { journal.push_back("go " + l); },
        .publish = [] {},
    };
    return d;
  }

  // Checks the state in memory, the store and the file, since a value cleared in only one of them
  // could come back at the next start.
  void expectSignedOut() {
    EXPECT_EQ(auth.state().token, "");
    EXPECT_EQ(auth.state().userId, 0);
    EXPECT_EQ(auth.state().userEmail, "");
    EXPECT_EQ(auth.state().netToken, "");
    EXPECT_TRUE(session.state().vlessUserIds.empty());
    // The key has to be removed, not stored with an empty list.
    EXPECT_FALSE(kv.contains("com.tavo.cc/vlessUserId"));
    EXPECT_EQ(session.state().inviteDeadline, 0);
    EXPECT_EQ(readFile(cache), "");
    // readFile() gives "" for a missing file as well, so this separate check shows that the cache
    // was emptied and not deleted.
    EXPECT_TRUE(std::filesystem::exists(cache));
  }
  // The journal from the stop on, with the clearing of the session's fields left out.
  std::vector<std::string> afterStop() const {
    // The first "stop" counts; if the tunnel was never stopped, the result is empty and a
    // comparison with the expected steps fails.
    auto it = std::find(journal.begin(), journal.end(), "stop");
    return {it, journal.end()};
  }
};

TEST_F(SignOutFixture, SignOutRunsInOrderAndLeavesNothingOfTheAccount) {
  struct Case {
    const char* name;
    Service service;
    Stop stop;
  } cases[] = {
      {"service answers", Service::answers, Stop::done},
      {"service stopped", Service::stopped, Stop::done},
      {"core fails the stop", Service::answers, Stop::fails},
      {"bridge throws on the stop", Service::stopped, Stop::throws},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The previous round signed the account out, so it is signed in again before the next one.
    SetUp();
    journal.clear();
    service = k.service;
    stop = k.stop;
    ProfileController p(deps());
    bool finished = false;
    // A null check for the screen counts as "still there": the navigation to /login is expected in
    // all four cases.
    p.signOut(nullptr, [&] { finished = true; });
    EXPECT_TRUE(finished);
    ASSERT_GE(journal.size(), 3u);
    EXPECT_EQ(journal[0], "logout sent");
    EXPECT_EQ(logoutTokenAtIssue, "tok-1");  // the request left with the session's token
    EXPECT_EQ(journal[1], "cache emptied");  // the token itself was emptied just before
    // The same list holds when the stop fails or throws, so no later step may depend on the tunnel
    // having stopped.
    EXPECT_EQ(afterStop(), (std::vector<std::string>{"stop", "tray", "skeins", "history", "home flag", "go /login"}));
    expectSignedOut();
    EXPECT_FALSE(overlay.shown());
  }
}

TEST_F(SignOutFixture, ASlowLogoutReplyLeavesANewerSessionAlone) {
  service = Service::slow;
  ProfileController p(deps());
  p.signOut(nullptr);
  EXPECT_EQ(journal.back(), "go /login");
  expectSignedOut();  // nothing of the old account waits for the service
  // Only the overlay waits for the service; the clearing and the navigation are already done.
  EXPECT_TRUE(overlay.shown());
  ASSERT_TRUE(pendingLogout);
  // Somebody signs in again before the reply arrives.
  auth.setAuthToken("tok-2");
  auth.setUserEmail("new@example.com");
  // The late reply may only take the overlay down. Clearing the session again at this point would
  // wipe "tok-2".
  pendingLogout(reply(0), "");
  EXPECT_FALSE(overlay.shown());
  EXPECT_EQ(auth.state().token, "tok-2");
  EXPECT_EQ(auth.state().userEmail, "new@example.com");
}

TEST_F(SignOutFixture, LogoutReportsTheServiceAndClearsEitherWay) {
  for (auto s : {Service::answers, Service::stopped}) {
    SetUp();
    service = s;
    ProfileController p(deps());
    std::optional<bool> ok;
    p.logout([&](bool v) { ok = v; });
    ASSERT_TRUE(ok);
    // The callback tells whether the service answered, while the session is cleared in both
    // rounds.
    EXPECT_EQ(*ok, s == Service::answers);
    expectSignedOut();
    EXPECT_FALSE(overlay.shown());
  }
}

TEST_F(SignOutFixture, AScreenGoneByTheEndGetsNoNavigation) {
  ProfileController p(deps());
  // The check reports the page as gone, which drops the navigation alone; the clean-up still runs
  // to its end.
  p.signOut([] { return false; });
  expectSignedOut();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "go /login"), 0);
}

TEST_F(SignOutFixture, DeletionCleanupClearsOnlyAfterTheServiceConfirmed) {
  // Any code but 0 would do here as a refusal: the reply is passed on, the token stays and the
  // tunnel is left running.
  confirmCode = 20012;
  ProfileController p(deps());
  std::optional<ApiResponse> got;
  p.deleteAccountCleanup("del-1", [&](std::optional<ApiResponse> r, std::string) { got = r; });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->code, 20012);
  EXPECT_EQ(auth.state().token, "tok-1");
  EXPECT_TRUE(stops.empty());

  confirmCode = 0;
  journal.clear();
  // The confirmed round also has its tunnel stop fail, to show that a deletion clears the account
  // regardless.
  stop = Stop::fails;
  p.deleteAccountCleanup("del-1", [&](std::optional<ApiResponse> r, std::string) { got = r; });
  EXPECT_EQ(got->code, 0);
  expectSignedOut();
  EXPECT_EQ(stops.back(), VpnStopReason::deleteAccount);
  // The list ends without "go /login": unlike signOut(), this clean-up does not navigate.
  EXPECT_EQ(afterStop(), (std::vector<std::string>{"stop", "tray", "skeins", "history", "home flag"}));
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "logout sent"), 0);  // no service logout
}

TEST_F(SignOutFixture, DeletionCleanupFinishesAfterThePageIsGone) {
  confirmCode.reset();
  ProfileController p(deps());
  {
    // Stands in for the page and dies with this block. The callback holds only a weak pointer, so
    // it does not keep the page alive.
    auto pageAlive = std::make_shared<int>(0);
    std::weak_ptr<int> page = pageAlive;
    p.deleteAccountCleanup("del-1", [page](std::optional<ApiResponse>, std::string) { (void)page.expired(); });
  }
  ASSERT_TRUE(pendingConfirm);
  // The confirmation arrives after the page is gone, yet the controller, which is still alive, has
  // to complete the clean-up.
  pendingConfirm(reply(0), "");
  expectSignedOut();
}

}  // namespace
}  // namespace tavo::ui::account
