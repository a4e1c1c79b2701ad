/*
 * Checks how an application's route becomes the label in the lists, in a full and a compact form.
 * Most cases build the inputs directly and pass them through summary and label; one test starts
 * from a VPN snapshot to check when the chosen node may be shown. The last test covers the short
 * region code, whose rule matches the compact forms seen in the label cases.
 */
#include "ui/skeins/route_labels.hpp"

#include <gtest/gtest.h>

namespace tavo::ui::skeins {
namespace {

// An unknown key comes back unchanged, so a label built from an unexpected key is visible in the
// failed comparison.
std::string tr(const std::string& key) {
  if (key == "auto") return "Auto";
  if (key == "fastest") return "Fastest";
  if (key == "direct") return "Direct";
  if (key == "home_app_location_unassigned") return "No location yet";
  return key;
}

// Meets the conditions for showing the live node, so that a test can break one at a time. The
// learning mode keeps its default, which must therefore count as learning.
VpnSnapshot liveSnapshot() {
  VpnSnapshot s;
  s.connect.status = ConnectStatus::connected;
  s.view.mode = VpnMode::advance;
  s.routing.effective.apps = true;
  // Upper case and a trailing blank are deliberate: the code has to be recognised as "intelligent"
  // regardless of both.
  s.view.appCodes["Mail"] = "INTELLIGENT ";
  s.view.appAutoCodes["Mail"] = "us-3";
  s.autoNode.appAuto["Mail"] = "x\u30FBNew York";
  return s;
}

TEST(AppRouteLabel, LabelsAsTheListsShowThem) {
  struct Case {
    const char* what;
    AppRouteInputs in;
    std::string full, compact;
  };
  VpnRegion jp;
  jp.code = "JP";
  jp.name = "Japan";
  jp.transName = "日本";
  VpnRegion de;
  de.code = "de_1";
  de.name = "Germany";
  const Case cases[] = {
      {"no code", {}, "No location yet", "No location yet"},
      {"ready", {.code = " Ready"}, "No location yet", "No location yet"},
      {"direct", {.code = "direct"}, "Direct", "Direct"},
      {"auto while disconnected", {.code = "intelligent", .autoNode = "us-3", .autoNodeDisplay = "x\u30FBNew York"},
       "Auto", "Auto"},
      {"auto live", {.code = "INTELLIGENT ", .autoNode = "us-3", .autoNodeDisplay = "x\u30FBNew York", .live = true},
       "Auto \u00B7 New York", "Auto \u00B7 US"},
      {"fastest live, node without a region", {.code = "fastest", .autoNode = "node7", .autoNodeDisplay = "p\u30FB Tokyo ",
       .live = true}, "Fastest \u00B7 Tokyo", "Fastest \u00B7 Tokyo"},
      {"display without separator", {.code = "fastest", .autoNode = "us-3", .autoNodeDisplay = "New York", .live = true},
       "Fastest", "Fastest"},
      {"empty node name", {.code = "fastest", .autoNode = "us-3", .autoNodeDisplay = "x\u30FB ", .live = true}, "Fastest",
       "Fastest"},
      {"region of the app's list", {.code = "jp", .regions = {jp}}, "日本", "JP"},
      {"region with its name only", {.code = "De_1", .regions = {de}}, "Germany", "DE"},
      {"stored name", {.code = "fr-2", .regionName = " France "}, "France", "FR"},
      {"unknown sg9", {.code = "sg9"}, "SG9", "SG"},
      {"unknown sgp", {.code = "sgp"}, "SGP", "SGP"},
  };
  for (const auto& c : cases) {
    const auto s = appRouteSummary(c.in);
    // The same summary serves both forms; only the last argument selects the compact one.
    EXPECT_EQ(appRouteLabel(tr, s), c.full) << c.what;
    EXPECT_EQ(appRouteLabel(tr, s, true), c.compact) << c.what;
  }
}

TEST(AppRouteLabel, LiveOnlyWhenConnectedInAdvanceModeWithAppsAndLearning) {
  VpnSnapshot s = liveSnapshot();
  EXPECT_EQ(appRouteLabel(tr, appRouteSummary(appRouteInputs(s, "Mail")), true), "Auto \u00B7 US");
  // Starts from a fresh live snapshot and applies a single change, so a label without the node can
  // be blamed on that condition alone.
  auto off = [&](auto change) {
    VpnSnapshot t = liveSnapshot();
    change(t);
    return appRouteLabel(tr, appRouteSummary(appRouteInputs(t, "Mail")));
  };
  EXPECT_EQ(off([](VpnSnapshot& t) { t.connect.status = ConnectStatus::connecting; }), "Auto");
  EXPECT_EQ(off([](VpnSnapshot& t) { t.view.mode = VpnMode::global; }), "Auto");
  EXPECT_EQ(off([](VpnSnapshot& t) { t.routing.effective.apps = false; }), "Auto");
  EXPECT_EQ(off([](VpnSnapshot& t) { t.view.appLearnMode = AppLearnMode::stopped; }), "Auto");
  // Pausing keeps the node in the label, while stopping removes it.
  EXPECT_EQ(off([](VpnSnapshot& t) { t.view.appLearnMode = AppLearnMode::pause; }), "Auto \u00B7 New York");
  EXPECT_EQ(off([](VpnSnapshot& t) { t.view.appAutoCodes.clear(); }), "Auto");
}

// The two letters must be followed by the end, a digit, "-" or "_": "Sg9" gives SG, but "usa" and
// "us." give nothing. Outer blanks are ignored, and a digit within the first two characters rules
// a code out.
TEST(ShortRegionCode, TwoLettersBeforeTheEndADigitOrASeparator) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"us", "US"}, {" jp-2 ", "JP"}, {"de_1", "DE"}, {"Sg9", "SG"}, {"usa", std::nullopt},
      {"u1", std::nullopt}, {"", std::nullopt}, {"1us", std::nullopt}, {"us.", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shortRegionCode(in), want) << in;
}

}  // namespace
}  // namespace tavo::ui::skeins
