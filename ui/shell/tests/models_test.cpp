#include "ui/shell/models.hpp"

#include <gtest/gtest.h>

namespace tavo::ui {
namespace {

TEST(UiModels, EnumTextForms) {
  EXPECT_EQ(toText(VpnMode::global), "VpnMode.global");
  EXPECT_EQ(toText(TvSettingsItem::homeDisplay), "_TvSettingsItem.homeDisplay");
  EXPECT_EQ(toText(UiFeedbackPresentation::auto_), "UiFeedbackPresentation.auto");
  EXPECT_EQ(toText(InviteRewardTrigger::register_), "InviteRewardTrigger.register");
  EXPECT_EQ(toText(FadeState::fadeOutDone), "_FadeState.fadeOutDone");
  EXPECT_EQ(toText(TvHomeSection::rowApps), "_Section.rowApps");
  EXPECT_EQ(enumNames(VpnRefresh{}).values.size(), 9u);
  EXPECT_EQ(enumNames(DistributionChannel{}).values.back(), "macosDmg");
}

TEST(UiModels, PositionsAndWireCodes) {
  EXPECT_EQ(fromPosition<LoginType>(1), LoginType::googleplay);
  EXPECT_EQ(fromPosition<LoginType>(3), std::nullopt);
  EXPECT_EQ(fromPosition<LoginType>(-1), std::nullopt);
  EXPECT_EQ(fromPosition<TvQrStatus>(5), TvQrStatus::precheckFail);
  EXPECT_EQ(position(VpnRefresh::initTunnelData), 8);
  EXPECT_EQ(fromValueName<VpnStopReason>("deleteAccount"), VpnStopReason::deleteAccount);
  EXPECT_EQ(fromValueName<VpnStopReason>("nope"), std::nullopt);
  EXPECT_EQ(vpnModeWire(VpnMode::global), 1);
  EXPECT_EQ(vpnModeWire(VpnMode::advance), 2);
  EXPECT_EQ(vpnModeFromWire(0), std::nullopt);
  const struct { std::int64_t code; std::optional<VpnNetworkLockPolicy> p; } locks[] = {
      {0, VpnNetworkLockPolicy::none}, {1, VpnNetworkLockPolicy::fire},
      {2, std::nullopt}, {3, VpnNetworkLockPolicy::ifChecked}};
  for (const auto& c : locks) {
    EXPECT_EQ(networkLockPolicyFromCode(c.code), c.p) << c.code;
    if (c.p) EXPECT_EQ(networkLockPolicyCode(*c.p), c.code);
  }
  EXPECT_EQ(speedTestSceneFromWire(1), TransportApiSpeedTestScene::reselect);
  EXPECT_EQ(speedTestSceneFromWire(2), TransportApiSpeedTestScene::manual);
  EXPECT_EQ(speedTestSceneFromWire(7), TransportApiSpeedTestScene::startup);
  EXPECT_EQ(speedTestOutcomeFromWire(0), TransportApiSpeedTestOutcome::success);
  EXPECT_EQ(speedTestOutcomeFromWire(2), TransportApiSpeedTestOutcome::timeout);
  EXPECT_EQ(speedTestOutcomeFromWire(1), TransportApiSpeedTestOutcome::error);
}

TEST(UiModels, RecordTextForms) {
  EXPECT_EQ(toText(WindowGeometry{}), "WindowGeometry(edge: none, divisions: [], occlusions: [])");
  WindowGeometry g{VerticalBarEdge::left, {{{0, 0, 10, 20}, true}, {{10, 0, 5, 20}, false}}, {{1, 2, 3, 4}}};
  EXPECT_EQ(toText(g),
            "WindowGeometry(edge: left, divisions: [Rect.fromLTWH(0.0, 0.0, 10.0, 20.0)*, "
            "Rect.fromLTWH(10.0, 0.0, 5.0, 20.0)], occlusions: [Rect.fromLTWH(1.0, 2.0, 3.0, 4.0)])");
  LiveTrafficState t{1.5, 2, 300, 7, 32};
  EXPECT_EQ(toText(t), "LiveTrafficState(down:1.5, up:2.0, session:300, serial:7, samples:32)");
  EXPECT_EQ(toText(VpnDisconnectFailed{VpnStopReason::logout}), "VpnDisconnectFailed(logout)");
  EXPECT_EQ(toText(StorageKey<std::string>{"com.tavo.cc/deviceId"}),
            "StorageKey<String>(com.tavo.cc/deviceId)");
  EXPECT_EQ(toText(SecureStorageKey{"com.tavo.cc/token"}), "SecureStorageKey(com.tavo.cc/token)");
  EXPECT_EQ(toText(TunnelTraffic{1, 2}), "TunnelTraffic(tx:1, rx:2)");
  EXPECT_EQ(toText(MeshStatus{3, 167772161}), "MeshStatus(state:3, meshIp:167772161)");
  EXPECT_EQ(toText(RoutingFeatures{true, false, true, false}),
            "RoutingFeatures(safe: true, fast: false, international: true, apps: false)");
}

TEST(UiModels, AuthStateTextNeverShowsTokens) {
  AuthState a;
  a.token = "abcdefghijklmnopqrstuvwxyz0123456789";
  a.userId = 42;
  std::string text = toText(a);
  EXPECT_EQ(text.find(a.token), std::string::npos);
  EXPECT_NE(text.find("netToken: null"), std::string::npos);
  EXPECT_EQ(text.rfind("AuthState(token: ", 0), 0u);
}

TEST(UiModels, MapFormsKeepKeyOrder) {
  RegionInfo r;
  r.code = "JP";
  r.nodes.push_back({"n1", {{"reality", "1.2.3.4:443", "d", "s", "k"}}});
  EXPECT_EQ(toText(r),
            R"({"code":"JP","name":"","trans_name":"","usable":false,"selectable":false,"is_select":false,)"
            R"("is_favorite":false,"nodes":[{"name":"n1","ingress":[{"type":"reality","addr":"1.2.3.4:443",)"
            R"("domain":"d","short_id":"s","pub_key":"k"}]}],"distance_rank":0})");
  EXPECT_EQ(toText(NetworkStatusInfo{}), R"({"usedInterfaces":"","status":true,"unsatisfiedReason":""})");
}

}  // namespace
}  // namespace tavo::ui
