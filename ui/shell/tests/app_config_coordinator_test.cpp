/*
 * Exercises AppConfigCoordinator with real stores over an in-memory key-value store, while the
 * service, the frame scheduler, navigation and the host are lambdas that record what they are
 * asked. A reply to loadAppConfig is spread over the config, preference and VPN stores at once,
 * but the page change waits until a test runs the queued frame callbacks. Region refresh and
 * package information take narrower paths through the same stores. The last test reads a login
 * token from a cache file into the auth store, without the coordinator.
 */
#include "ui/shell/app_config_coordinator.hpp"

#include <gtest/gtest.h>

#include "ui/shell/tests/test_support.hpp"

#include <filesystem>
#include <fstream>

#include "ui/shell/logger.hpp"

namespace tavo::ui {
namespace {
using tavo::ui::testing::MemPlatform;
using tavo::ui::testing::readLocaleAsset;

// A reply that arrived: HTTP 200 with the given service code, so tests vary only the code and the
// data.
ApiOutcome reply(std::int64_t code, OrderedJson data) {
  ApiResponse r;
  initApiResponse(r, 1, "getAppConfig", 200, code, "", std::move(data));
  return {r, {}};
}

// Declaration order matters: the key-value store is built from platform and secure, and the three
// stores after it take it by reference. The coordinator comes last and is destroyed first.
struct CoordinatorTest : ::testing::Test {
  std::shared_ptr<MemPlatform> platform = std::make_shared<MemPlatform>();
  std::shared_ptr<MemorySecureStore> secure = std::make_shared<MemorySecureStore>();
  KeyValueStore kv{PrefMap{}, platform, secure};
  AppConfigStore store{AppConfigState{}};
  UiPrefsStore ui{kv};
  VpnSettingsStore vpn{kv};
  AuthStore auth{kv};
  // Used up from the front. Once empty, a request ends without a response and with the error "no
  // endpoints", which is how tests play a failed connection.
  std::vector<ApiOutcome> replies;
  int gets = 0;
  // Callbacks meant for the next frame; nothing runs them until runFrames is called.
  std::vector<std::function<void()>> frames;
  std::vector<std::string> went;
  std::vector<VpnRoutingPresence> routing;
  std::vector<std::string> launched;
  std::unique_ptr<AppConfigCoordinator> c;
  std::vector<AppLogRecord> logs;

  void SetUp() override {
    appLogger().resetForTests();
    appLogger().setThreshold(0);
    appLogger().addListener([this](const AppLogRecord& r) { logs.push_back(r); });
    AppConfigDeps d{
        .store = &store,
        .uiPrefs = &ui,
        .vpnSettings = &vpn,
        .auth = &auth,
        .get =
            [this](ApiCallback cb) {
              ++gets;
              ApiOutcome o = replies.empty() ? ApiOutcome{std::nullopt, "no endpoints"} : replies.front();
              if (!replies.empty()) replies.erase(replies.begin());
              // Answers inside the call, so the stores are already updated when loadAppConfig
              // returns.
              cb(o);
            },
        .applyRoutingServer = [this](VpnRoutingPresence p, const RoutingFeatures&) { routing.push_back(p); },
        .afterNextFrame = [this](std::function<void()> f) { frames.push_back(std::move(f)); },
        .routeContextMounted = [] { return true; },
        .currentLocation = [] { return std::string("/home"); },
        .goLocation = [this](const std::string& l) { went.push_back(l); },
        .hostText = [](const std::string& m,
                       std::function<void(std::string)> cb) { cb(m == "getClientVersion" ? "1.2.3" : ""); },
        .launchUrl =
            [this](const std::string& u, std::function<void()> done) {
              launched.push_back(u);
              done();
            },
    };
    c = std::make_unique<AppConfigCoordinator>(d);
  }
  void TearDown() override { appLogger().resetForTests(); }
  void runFrames() {
    // The list is taken out before running, so a callback that asks for another frame adds to a
    // fresh list and waits for the next runFrames instead of changing the one being walked.
    auto f = std::move(frames);
    frames.clear();
    for (auto& x : f) x();
  }
};

TEST_F(CoordinatorTest, ForcedUpdateWinsOverUnavailableRegion) {
  // The reply asks for both pages at once: the region is not usable and an upgrade is required.
  // Both flags are stored, but the navigation goes to the update page alone.
  replies.push_back(reply(0, OrderedJson{{"usable", false}, {"must_upgrade_app", true}, {"current_region", "JP"},
                                         {"current_region_name", "Japan"}, {"current_ip", "9.9.9.9"},
                                         {"banner", {{"title", "t"}}}}));
  bool done = false;
  c->loadAppConfig(false, [&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_TRUE(store.state().loaded);
  EXPECT_EQ(store.state().currentRegion, "JP");
  ASSERT_TRUE(store.state().banner);
  EXPECT_EQ(store.state().banner->title, "t");
  EXPECT_TRUE(ui.state().isForbidRegion);
  EXPECT_TRUE(ui.state().mustUpgrade);
  EXPECT_EQ(vpn.state().currentRegionName, "Japan");
  EXPECT_EQ(kv.read<std::string>("com.tavo.cc/currentIp"), "9.9.9.9");
  // The reply has no routing_features key, which is passed on as absent; an explicit null is a
  // separate case in the next test.
  EXPECT_EQ(routing, (std::vector<VpnRoutingPresence>{VpnRoutingPresence::absent}));
  // The completion has already run, yet no page has changed: navigation belongs to the next frame.
  EXPECT_TRUE(went.empty());
  runFrames();
  EXPECT_EQ(went, (std::vector<std::string>{"/must_update"}));
  // A second, unforced load does not ask the service again but still navigates.
  c->loadAppConfig();
  // The config is marked as loaded, so the count stays at one, while the stored flags still lead
  // to the update page again.
  EXPECT_EQ(gets, 1);
  runFrames();
  EXPECT_EQ(went.size(), 2u);
}

TEST_F(CoordinatorTest, FailuresAndNonZeroCodesLeaveTheStores) {
  replies.push_back(reply(0, OrderedJson{{"usable", true}, {"routing_features", nullptr}}));
  c->loadAppConfig();
  EXPECT_TRUE(store.state().loaded);
  // A key that is present but null must stay distinguishable from a missing one.
  EXPECT_EQ(routing.back(), VpnRoutingPresence::explicitNull);
  // A non-zero code voids the whole reply: its "usable" of false does not set the region flag, and
  // the earlier load stays valid.
  replies.push_back(reply(7, OrderedJson{{"usable", false}}));
  c->loadAppConfig(true);
  EXPECT_FALSE(ui.state().isForbidRegion);
  EXPECT_TRUE(store.state().loaded);
  // The replies are used up, so this forced load gets no response, which, unlike a non-zero code,
  // clears the loaded mark.
  c->loadAppConfig(true);  // no response at all: not loaded any more
  EXPECT_FALSE(store.state().loaded);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().message, "[AppConfigCoordinator] loadAppConfig");
  EXPECT_EQ(logs.back().error, "no endpoints");
  // Runs whatever the three loads queued; with the region usable and no upgrade required, none of
  // it navigates.
  runFrames();
  EXPECT_TRUE(went.empty());
  // Without a session the unavailable-region page follows a reply lacking "usable".
  replies.push_back(reply(0, OrderedJson::object()));
  // No force is needed: the failed load cleared the mark, so the service is asked again.
  c->loadAppConfig();
  runFrames();
  EXPECT_EQ(went, (std::vector<std::string>{"/unavailable_country"}));
}

TEST_F(CoordinatorTest, RegionRefreshPackageInfoAndUpgradeTarget) {
  // Set beforehand as stored upgrade state, with a reply whose "usable" of false would set the
  // region flag in a full load. The refresh may take over the region fields only and does not
  // count as a load.
  ui.setMustUpgrade(true);
  replies.push_back(reply(0, OrderedJson{{"usable", false}, {"current_region", "DE"}, {"current_region_name", "Germany"}}));
  c->refreshCurrentRegionInfo();
  EXPECT_EQ(store.state().currentRegion, "DE");
  EXPECT_EQ(vpn.state().currentRegionName, "Germany");
  EXPECT_FALSE(store.state().loaded);
  EXPECT_FALSE(ui.state().isForbidRegion);  // upgrade values untouched
  c->loadPackageInfo();
  EXPECT_EQ(store.state().version, "1.2.3");
  // The fake host knows only the version and answers the build number with empty text, which is
  // stored as it is.
  EXPECT_EQ(store.state().buildNumber, "");
  ui.setUpgradeDownloadUrl("http://evil.example/x.dmg");
  // The address set above is passed over: the page launched is the one downloadPageFor gives for
  // the macosDmg channel.
  c->openUpgradeTarget();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], *downloadPageFor(DistributionChannel::macosDmg));
}

// The start-up and the splash both ask for the package information: the host is asked once,
// each caller's continuation runs once the answer is in, and a later ask ends at once.
TEST_F(CoordinatorTest, PackageInfoIsAskedOnceForEveryCaller) {
  // Keeps each question with its callback, so the test can look at the state between the two
  // answers.
  std::vector<std::pair<std::string, std::function<void(std::string)>>> asked;
  AppConfigDeps d{
      .store = &store,
      .uiPrefs = &ui,
      .vpnSettings = &vpn,
      .auth = &auth,
      .get = [](ApiCallback) {},
      .applyRoutingServer = [](VpnRoutingPresence, const RoutingFeatures&) {},
      .afterNextFrame = [](std::function<void()>) {},
      .routeContextMounted = [] { return false; },
      .currentLocation = [] { return std::string(); },
      .goLocation = [](const std::string&) {},
      .hostText = [&asked](const std::string& m,
                           std::function<void(std::string)> cb) { asked.emplace_back(m, std::move(cb)); },
      .launchUrl = [](const std::string&, std::function<void()> done) { done(); },
  };
  AppConfigCoordinator pc(d);
  int startup = 0, splash = 0, later = 0;
  pc.loadPackageInfo([&] { ++startup; });
  pc.loadPackageInfo([&] { ++splash; });
  // A caller without a continuation joins the same wait and must not cause a second question.
  pc.loadPackageInfo();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, "getClientVersion");
  asked[0].second("1.0.0");
  // The two questions go one after the other: the build number is asked for only once the version
  // has come.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].first, "getClientBuildNumber");
  EXPECT_EQ(startup + splash, 0) << "a caller went on before the build number came";
  asked[1].second("42");
  EXPECT_EQ(store.state().version, "1.0.0");
  EXPECT_EQ(store.state().buildNumber, "42");
  EXPECT_EQ(startup, 1);
  EXPECT_EQ(splash, 1);
  pc.loadPackageInfo([&] { ++later; });
  // With both values known, the continuation runs before loadPackageInfo returns.
  EXPECT_EQ(later, 1);
  EXPECT_EQ(asked.size(), 2u) << "the host was asked again";
}

TEST_F(CoordinatorTest, LoginCacheTokenRefresh) {
  // The process id keeps test runs in parallel from sharing a directory.
  const auto dir = std::filesystem::temp_directory_path() / ("tavo-cache-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = (dir / "login.cache").string();
  refreshTokenFromCache(file, auth);  // created empty: nothing changes
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(auth.state().signedIn());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next line reads it. The token is the part after the comma, here "tok-2".
  std::ofstream(file) << "a@b.c,tok-2";
  refreshTokenFromCache(file, auth);
  EXPECT_EQ(auth.state().token, "tok-2");
  // The new token also goes to the secure store, so it is not held in memory alone.
  EXPECT_EQ(secure->items.at("com.tavo.cc/token"), "tok-2");
  // Without a comma the whole text is taken as the token.
  std::ofstream(file) << "single";
  refreshTokenFromCache(file, auth);
  EXPECT_EQ(auth.state().token, "single");
  // A link in place of the file is refused and the token kept.
  std::filesystem::remove(file);
  std::filesystem::create_symlink(dir / "elsewhere", file);
  // The refusal shows up as a log record and not as an exception, so the caller continues with the
  // token it had.
  refreshTokenFromCache(file, auth);
  EXPECT_EQ(auth.state().token, "single");
  EXPECT_EQ(logs.back().message, "[LoginTokenCache] refreshToken error");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavo::ui
