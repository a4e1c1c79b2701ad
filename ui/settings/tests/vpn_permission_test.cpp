/*
 * Checks the pages that ask for the VPN permission, along with the helpers that split a step text
 * and build a location with a query. A page sends its request to the host and the answer comes
 * back through a registered callback; the first result of each kind is stored and reported as an
 * event, and the router is sent home or to the retry page. The fixture plays both host and router,
 * and each test answers by hand. Since navigation changes the fixture's location, later steps
 * depend on where earlier answers led.
 */
#include "ui/settings/vpn_permission.hpp"

#include <gtest/gtest.h>

#include "ui/shell/router.hpp"
#include "ui/shell/stores.hpp"
#include "ui/shell/tests/test_support.hpp"

namespace tavo::ui::settings {
namespace {

using tavo::ui::testing::MemPlatform;

// The pages over in-memory preferences, a scripted host and a router that only records.
struct VpnPermissionTest : ::testing::Test {
  std::shared_ptr<MemPlatform> platform = std::make_shared<MemPlatform>();
  std::unique_ptr<KeyValueStore> kv;
  std::unique_ptr<UiPrefsStore> ui;
  std::unique_ptr<VpnSettingsStore> vpn;
  std::function<void(bool)> callback;
  std::vector<bool> requests;  // networkLockChecked of each request
  std::vector<std::string> events, went;
  std::string location = kAddVpnConfigPath;
  std::map<std::string, std::string> query{{"from", "tray x&y"}};
  std::unique_ptr<VpnPermissionPages> pages;

  void SetUp() override { start({}); }
  // The stores refer to kv and the pages to the stores, so they are rebuilt in that order. SetUp
  // has already called this once, so a test that calls it again gets the effect of a restart with
  // the given preferences.
  void start(PrefMap snap) {
    kv = std::make_unique<KeyValueStore>(std::move(snap), platform, std::make_shared<MemorySecureStore>());
    ui = std::make_unique<UiPrefsStore>(*kv);
    vpn = std::make_unique<VpnSettingsStore>(*kv);
    VpnPermissionDeps d{
        .request = [this](bool lock) { requests.push_back(lock); },
        .setCallback = [this](std::function<void(bool)> cb) { callback = std::move(cb); },
        .uiPrefs = ui.get(),
        .vpnSettings = vpn.get(),
        .track = [this](const std::string& n, const OrderedJson& p) { events.push_back(n + " " + p.dump()); },
        .location = [this] { return location; },
        .query = [this] { return query; },
        .go =
            [this](const std::string& l) {
              went.push_back(l);
              // Only the path is kept, as the pages compare it with their own paths. Without a "?"
              // find returns npos and substr keeps the whole string. The query member is not
              // changed by navigation.
              location = l.substr(0, l.find('?'));
            },
    };
    pages = std::make_unique<VpnPermissionPages>(std::move(d));
  }
  // The host's "vpnPermissionResult".
  void answer(bool granted) {
    // Calling an empty std::function would throw, so a callback that was not registered fails the
    // test here instead.
    ASSERT_TRUE(callback);
    callback(granted);
  }
};

TEST_F(VpnPermissionTest, FirstPageAsksOnceWhileInFlightAndGoesHomeWhenGranted) {
  // The stored setting travels with the request; the next test leaves it alone and sees false.
  vpn->setNetworkLockChecked(true);
  pages->askOnShow();
  pages->askOnShow();  // a second frame while the request is in flight sends nothing
  EXPECT_EQ(requests, std::vector<bool>{true});
  EXPECT_TRUE(pages->inFlight());
  query = {{"other", "1"}};  // the remembered query parameters are those of the ask
  answer(true);
  EXPECT_FALSE(pages->inFlight());
  // The "&" in the value must be encoded, or the rest of it would read as another parameter.
  EXPECT_EQ(went, std::vector<std::string>{"/home?from=tray%20x%26y"});
  EXPECT_EQ(ui->state().firstRequestVpnPermission, "success");
  EXPECT_EQ(kv->read<std::string>("com.tavo.cc/firstRequestVpnPermission"), "success");
  EXPECT_EQ(events, std::vector<std::string>{R"(first_request_vpn_permission {"client_value":"success"})"});
}

TEST_F(VpnPermissionTest, DenyingTwiceReportsEachKindOnceAndStaysOnTheRetryPage) {
  pages->askOnShow();
  EXPECT_EQ(requests, std::vector<bool>{false});
  answer(false);
  ASSERT_EQ(went.back(), "/add_vpn_config_retry?from=tray%20x%26y");
  pages->retry();
  answer(false);
  EXPECT_EQ(went.back(), "/add_vpn_config_retry?from=tray%20x%26y");
  pages->retry();
  answer(false);
  EXPECT_EQ(location, kAddVpnConfigRetryPath);
  EXPECT_EQ(requests.size(), 3u);
  // Three denials make two events: the first belongs to the first request, the second to the first
  // retry, and the third adds nothing.
  EXPECT_EQ(events, (std::vector<std::string>{R"(first_request_vpn_permission {"client_value":"failure"})",
                                              R"(first_retry_request_vpn_permission {"client_value":"failure"})"}));
  // Granting later keeps the first retry value and goes home.
  pages->retry();
  answer(true);
  EXPECT_EQ(went.back(), "/home?from=tray%20x%26y");
  EXPECT_EQ(ui->state().firstRetryRequestVpnPermission, "failure");
  EXPECT_EQ(kv->read<std::string>("com.tavo.cc/firstRetryRequestVpnPermission"), "failure");
  EXPECT_EQ(events.size(), 2u);
}

TEST_F(VpnPermissionTest, StoredFirstResultsSendNoEventsAfterARestart) {
  // The answers below are the opposite of these stored values, so overwriting a first result would
  // show.
  start({{"com.tavo.cc/firstRequestVpnPermission", std::string("failure")},
         {"com.tavo.cc/firstRetryRequestVpnPermission", std::string("success")}});
  pages->askOnShow();
  answer(true);
  // The granted answer has just moved the location to the home page, so it is set back before the
  // retry.
  location = kAddVpnConfigRetryPath;
  pages->retry();
  answer(false);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(ui->state().firstRequestVpnPermission, "failure");
}

TEST_F(VpnPermissionTest, ARetryAnsweredAfterLeavingThePageDoesNotNavigate) {
  location = kAddVpnConfigRetryPath;
  pages->retry();
  location = "/settings";
  answer(true);
  EXPECT_TRUE(went.empty());
  // Only the navigation is dropped; the result of the retry is still stored.
  EXPECT_EQ(ui->state().firstRetryRequestVpnPermission, "success");
}

TEST_F(VpnPermissionTest, ForegroundAsksAgainOnlyOnTheFirstPage) {
  pages->askOnShow();
  pages->onForeground();  // the user left the system's question unanswered: asked again
  EXPECT_EQ(requests.size(), 2u);
  location = kAddVpnConfigRetryPath;
  pages->onForeground();
  location = "/home";
  pages->onForeground();
  // The count has not moved, so neither the retry page nor the home page asked again.
  EXPECT_EQ(requests.size(), 2u);
}

TEST_F(VpnPermissionTest, SkipStoresTheFlagOnceAndGoesHomeWhileShown) {
  location = kAddVpnConfigRetryPath;
  query = {};
  pages->skip();
  EXPECT_TRUE(vpn->state().haveSkipVpnConfig);
  EXPECT_EQ(kv->read<bool>("com.tavo.cc/haveSkipVpnConfig"), true);
  EXPECT_EQ(went, std::vector<std::string>{"/home"});
  // Clearing the recorded writes makes any write by the second skip visible.
  platform->items.clear();
  location = kAddVpnConfigRetryPath;
  pages->skip();
  EXPECT_TRUE(platform->items.empty());  // already stored
  location = "/home";
  pages->skip();
  // The first two skips navigated; the third started from the home page and did not.
  EXPECT_EQ(went.size(), 2u);
}

TEST(SplitStepText, Table) {
  auto tr = [](const std::string& k) { return k == "allow" ? std::string("Allow") : "<" + k + ">"; };
  // The text is split at the first braces that enclose a key, and the key is translated. Later
  // ones stay as they are, so "a {x} b {allow} c" keeps "{allow}" in its last part. Without such a
  // pair the whole text is the first part, and a stray "}" in front is ordinary text.
  struct Case {
    std::string text;
    std::array<std::string, 3> want;
  } cases[] = {
      {"Press {allow} below.", {"Press ", "Allow", " below."}},
      {"no braces at all", {"no braces at all", "", ""}},
      {"only { open", {"only { open", "", ""}},
      {"only } close {", {"only } close {", "", ""}},
      {"empty {} key", {"empty {} key", "", ""}},
      {"{allow}", {"", "Allow", ""}},
      {"a {x} b {allow} c", {"a ", "<x>", " b {allow} c"}},
      {"}{allow}", {"}", "Allow", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitStepText(c.text, tr), c.want) << c.text;
}

TEST(LocationWithQuery, EncodesKeysAndValues) {
  EXPECT_EQ(locationWithQuery("/home", {}), "/home");
  // A space becomes %20 and not "+", the slash is encoded too, and "é" turns into its two UTF-8
  // bytes C3 and A9.
  EXPECT_EQ(locationWithQuery("/home", {{"a b", "1/2"}, {"v", "é"}}), "/home?a%20b=1%2F2&v=%C3%A9");
  // What the router reads back.
  EXPECT_EQ(parseQuery("a%20b=1%2F2&v=%C3%A9"), (std::map<std::string, std::string>{{"a b", "1/2"}, {"v", "é"}}));
}

}  // namespace
}  // namespace tavo::ui::settings
