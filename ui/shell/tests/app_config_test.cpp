/*
 * Checks how an app config reply is turned into values, and what the app then does with them. A
 * reply built by envelope() goes through parseAppConfig, and the resulting AppConfig is either
 * written back as a map or applied to a key-value store, from which routeAfterConfig picks the
 * page to show. Other tests cover the choice of an upgrade address for a distribution channel, the
 * Wi-Fi test condition and the reading of a cached login. Each test builds its own values, so they
 * can run in any order.
 */
#include "ui/shell/app_config.hpp"

#include <gtest/gtest.h>

#include "ui/shell/tests/test_support.hpp"

namespace tavo::ui {
namespace {
using tavo::ui::testing::MemPlatform;
using tavo::ui::testing::readLocaleAsset;

// Wraps the fields as a successful reply (status 200, code 0), because parseAppConfig rejects a
// bare object.
OrderedJson envelope(OrderedJson data) {
  ApiResponse r;
  initApiResponse(r, 1, "getAppConfig", 200, 0, "", std::move(data));
  return apiResponseToMap(r);
}

TEST(AppConfigReply, FieldsDefaultsAndRoutingTriState) {
  // Covers trimming and gaps together: " b " is read as "b", and a banner with only a title still
  // exists, with empty content.
  AppConfig c = parseAppConfig(envelope(OrderedJson{{"must_upgrade_app", true},
                                                    {"abtest", {{"home_bottom_main_area_ui_type", " b "}}},
                                                    {"banner", {{"title", "t"}}}}));
  EXPECT_TRUE(c.mustUpgradeApp);
  EXPECT_FALSE(c.usable);  // a missing flag reads as false
  EXPECT_EQ(c.homeBottomMainAreaUiType, "b");
  ASSERT_TRUE(c.banner);
  EXPECT_EQ(c.banner->content, "");
  // A key that was not sent, a key sent as null and a key with an object are three different
  // states, so presence is kept apart from the flags.
  EXPECT_EQ(c.routingPresence, VpnRoutingPresence::absent);
  EXPECT_EQ(parseAppConfig(envelope(OrderedJson{{"routing_features", nullptr}})).routingPresence,
            VpnRoutingPresence::explicitNull);
  AppConfig v = parseAppConfig(envelope(OrderedJson{{"routing_features", {{"fast", true}}}}));
  EXPECT_EQ(v.routingPresence, VpnRoutingPresence::value);
  EXPECT_TRUE(v.routingFeatures.fast);
  EXPECT_FALSE(v.routingFeatures.safe);
  // Compares the whole text, so key order counts too. The flags missing from routing_features come
  // out as false, and no banner key is written when there is no banner.
  EXPECT_EQ(appConfigToMap(v).dump(),
            R"({"code":0,"message":"","is_bizz_error":false,"displayMinimumSupportVersion":"","mustUpgradeApp":false,)"
            R"("currentRegion":"","newestVersion":"","canUpgrade":false,"usable":false,"privacyTermUrl":"",)"
            R"("termsOfServiceUrl":"","current_region_name":"","current_ip":"","abtest":{"home_bottom_main_area_ui_type":""},)"
            R"("download_url":"","routing_features":{"safe":false,"fast":true,"international":false,"apps":false}})");
  EXPECT_THROW(parseAppConfig(OrderedJson{{"id", 1}}), std::runtime_error);
  EXPECT_THROW(parseAppConfig(OrderedJson::array()), std::runtime_error);
}

TEST(UpgradeTarget, TrustRuleForDownloadUrls) {
  // The listed hosts must match exactly, while the last name also covers its subdomains.
  TrustedDownloadHosts hosts{{"api-a.example", "api-b.example"}, "tavo.cc"};
  // Scheme and host ignore case and a numeric port is allowed, but user info is refused. A suffix
  // counts only after a dot: cdn.tavo.cc passes, eviltavo.cc does not.
  const std::pair<const char*, bool> urls[] = {
      {"https://api-a.example/dl/app.dmg", true},
      {"HTTPS://API-B.example:8443/x", true},
      {"https://tavo.cc/x", true},
      {"https://cdn.tavo.cc/x", true},
      {"https://user@api-a.example/x", false},
      {"http://api-a.example/x", false},
      {"https://eviltavo.cc/x", false},
      {"https://tavo.cc.evil.example/x", false},
      {"https:api-a.example/x", false},
      {"https://api-a.example:x/", false},
      {"", false},
      {"no scheme", false},
  };
  for (auto [url, want] : urls) EXPECT_EQ(isTrustedDownloadUrl(std::string(url), hosts), want) << url;
  EXPECT_FALSE(isTrustedDownloadUrl(std::nullopt, hosts));

  // The spaces are trimmed before the check, and the trimmed address is what comes back.
  EXPECT_EQ(upgradeTargetFor(DistributionChannel::macosDmg, std::string(" https://cdn.tavo.cc/a.dmg "), hosts),
            "https://cdn.tavo.cc/a.dmg");
  EXPECT_EQ(upgradeTargetFor(DistributionChannel::macosDmg, std::string("http://cdn.tavo.cc/a.dmg"), hosts),
            downloadPageFor(DistributionChannel::macosDmg));
  // The store address wins here even though the offered address would pass the host rule.
  EXPECT_EQ(upgradeTargetFor(DistributionChannel::googlePlay, std::string("https://tavo.cc/x"), hosts),
            storeUrlFor(DistributionChannel::googlePlay));
  EXPECT_EQ(upgradeTargetFor(DistributionChannel::unknown, std::nullopt, hosts), std::nullopt);
  EXPECT_TRUE(sideloadedChannel(DistributionChannel::macosDmg));
  // This channel uses the download page without counting as sideloaded, so neither answer can be
  // derived from the other.
  EXPECT_FALSE(sideloadedChannel(DistributionChannel::windowsExe));
  EXPECT_TRUE(usesDownloadPage(DistributionChannel::windowsExe));
}

TEST(NetworkStatusRules, WifiTestAndLoginCache) {
  // The first flag or the one failure reason is enough, but only on Wi-Fi: the same flag on
  // ethernet gives false.
  EXPECT_TRUE(needsWifiTest({true, "", "wifi"}));
  EXPECT_TRUE(needsWifiTest({false, "wifi_connectivity_failed", "wifi"}));
  EXPECT_FALSE(needsWifiTest({false, "other", "wifi"}));
  EXPECT_FALSE(needsWifiTest({true, "", "ethernet"}));
  EXPECT_EQ(tokenFromCache("uid,tok"), "tok");
  EXPECT_EQ(tokenFromCache("uid,tok,extra"), "tok");
  EXPECT_EQ(tokenFromCache("tok"), "tok");
}

}  // namespace
}  // namespace tavo::ui

namespace tavo::ui {
namespace {

TEST(AppConfigApply, ForbiddenRegionAndForcedUpdate) {
  KeyValueStore kv(PrefMap{}, std::make_shared<MemPlatform>(), std::make_shared<MemorySecureStore>());
  AppConfig c = parseAppConfig(envelope(OrderedJson{{"usable", false}, {"must_upgrade_app", true}}));
  // The result counts the values written. The store starts empty, so all 8 are new.
  EXPECT_EQ(applyAppConfigValues(c, kv), 8);
  EXPECT_TRUE(kv.readOr<bool>("com.tavo.cc/isForbidRegion", false));
  // Both conditions hold now, and the forced update takes precedence over the forbidden region.
  EXPECT_EQ(routeAfterConfig(kv, false), "/must_update");
  EXPECT_EQ(applyAppConfigValues(c, kv), 0);  // unchanged values are not written again
  c.mustUpgradeApp = false;
  EXPECT_EQ(applyAppConfigValues(c, kv), 1);
  EXPECT_EQ(routeAfterConfig(kv, false), "/unavailable_country");
  EXPECT_EQ(routeAfterConfig(kv, true), std::nullopt);
}

}  // namespace
}  // namespace tavo::ui
