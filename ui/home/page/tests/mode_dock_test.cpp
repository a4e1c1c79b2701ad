// The phone home's mode dock: its fold with the sheet, the tiles' places and their captions.
#include <gtest/gtest.h>

#include "ui/home/page/mode_dock.hpp"

namespace tavo::ui::home {
namespace {

std::string tr(const std::string& k) { return "[" + k + "]"; }

TEST(ModeDock, FoldsWithTheCollapse) {
  struct Case {
    double c;
    ModeDockGeometry want;
  };
  const Case cases[] = {
      {0, {90.5, 44.8, 90.5 + 8 + 44.8 + 16, 68, 52, 8, 40.6, 1, 0}},
      {0.5, {79.25, 33.6, 79.25 + 8 + 33.6 + 16, 68, 52, 8, 28.7, 0.5, 0.025}},
      {1, {68, 22.4, 68 + 8 + 22.4 + 16, 68, 52, 8, 16.8, 0, 0.05}},
      // Outside 0..1: the nearer end.
      {-0.3, {90.5, 44.8, 90.5 + 8 + 44.8 + 16, 68, 52, 8, 40.6, 1, 0}},
      {1.7, {68, 22.4, 68 + 8 + 22.4 + 16, 68, 52, 8, 16.8, 0, 0.05}},
  };
  for (const auto& k : cases) {
    const auto g = modeDockGeometry(k.c);
    EXPECT_DOUBLE_EQ(g.switchDiameter, k.want.switchDiameter) << k.c;
    EXPECT_DOUBLE_EQ(g.labelBand, k.want.labelBand) << k.c;
    EXPECT_DOUBLE_EQ(g.height, k.want.height) << k.c;
    EXPECT_DOUBLE_EQ(g.captionHeight, k.want.captionHeight) << k.c;
    EXPECT_DOUBLE_EQ(g.captionOpacity, k.want.captionOpacity) << k.c;
    EXPECT_DOUBLE_EQ(g.drop, k.want.drop) << k.c;
    EXPECT_EQ(g.iconArea, 68);
    EXPECT_EQ(g.circle, 52);
    EXPECT_EQ(g.captionGap, 8);
  }
}

TEST(ModeDock, RightToLeftSwapsTheModeTiles) {
  EXPECT_EQ(modeDockCentres(false), (ModeDockCentres{0.2, 0.5, 0.8}));
  EXPECT_EQ(modeDockCentres(true), (ModeDockCentres{0.8, 0.5, 0.2}));
}

TEST(ModeDock, CaptionsAreTheModesOrTheLanesRegions) {
  VpnSnapshot s;
  s.view.globalCode = "JP";
  s.view.globalName = "Japan";
  s.view.foreignCode = "us";
  s.connect.status = ConnectStatus::connected;
  EXPECT_EQ(modeDockLabels(s, false, tr), (ModeDockLabels{"[home_safe_mode]", "[home_fast_mode]"}));
  EXPECT_EQ(modeDockLabels(s, true, tr), (ModeDockLabels{"Japan", "us"}));
  // The automatic choice reads "auto" on the safe tile, connected or not; the fast tile's lane
  // is read as disconnected, so its automatic choice reads "auto" too, never a node's name.
  s.view.globalCode = "Intelligent";
  s.view.foreignCode = "intelligent";
  s.view.foreignName = "Tokyo";
  EXPECT_EQ(modeDockLabels(s, true, tr), (ModeDockLabels{"[auto]", "[auto]"}));
  s.view.globalCode = "direct";
  s.view.foreignCode = "fastest";
  EXPECT_EQ(modeDockLabels(s, true, tr), (ModeDockLabels{"[direct]", "[fastest]"}));
}

}  // namespace
}  // namespace tavo::ui::home
