// The splash page's destination and language reload, and the fold a window geometry gives.
#include "ui/account/start_routes.hpp"

#include <gtest/gtest.h>

namespace tavo::ui::account {
namespace {

// Of the four cases only forbid without a sign-in leads to /unavailable_country; being signed in
// outweighs the refusal.
TEST(StartRoutes, SplashGoesHomeUnlessTheRegionIsRefusedToASignedOutUser) {
  struct Case {
    bool forbid, signedIn, waited;
    const char* location;
  };
  for (const Case& c : {Case{false, false, false, "/home"}, Case{false, true, true, "/home"},
                        Case{true, true, false, "/home"}, Case{true, false, true, "/unavailable_country"}}) {
    const auto o = splashOutcome(c.forbid, c.signedIn, c.waited);
    EXPECT_EQ(o.location, c.location) << c.forbid << c.signedIn;
    // The language reload follows waited alone, whatever the destination is.
    EXPECT_EQ(o.reloadRemoteLanguage, c.waited);
  }
}

TEST(StartRoutes, OnlyAnActiveUprightDivisionIsAFold) {
  // The rectangles are position and size: wide is 800 by 20, so it lies flat, while upright is 20
  // by 800.
  const UiRect wide{0, 400, 800, 20}, upright{400, 0, 20, 800}, second{900, 0, 10, 600};
  EXPECT_FALSE(foldDisplayFeature({}));
  EXPECT_FALSE(foldDisplayFeature({std::nullopt, {{wide, true}}, {}}));
  EXPECT_FALSE(foldDisplayFeature({std::nullopt, {{upright, false}}, {}}));
  // The flat division is passed over although it is active, and of the two upright ones the first
  // in the list wins.
  EXPECT_EQ(foldDisplayFeature({std::nullopt, {{wide, true}, {upright, true}, {second, true}}, {}}), upright);
}

}  // namespace
}  // namespace tavo::ui::account
