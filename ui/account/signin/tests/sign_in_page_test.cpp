// The sign-in page's last-used marker and its terms-and-privacy line.
#include "ui/account/signin/sign_in_page.hpp"

#include <gtest/gtest.h>

namespace tavo::ui::account {
namespace {

// Checks the three positions and the first value beyond either end, 3 and -1.
TEST(SignInPage, LastUsedMethodFromItsStoredPosition) {
  EXPECT_EQ(lastUsedLoginType(std::nullopt), std::nullopt);
  EXPECT_EQ(lastUsedLoginType(0), LoginType::email);
  EXPECT_EQ(lastUsedLoginType(1), LoginType::googleplay);
  EXPECT_EQ(lastUsedLoginType(2), LoginType::apple);
  EXPECT_EQ(lastUsedLoginType(3), std::nullopt);
  EXPECT_EQ(lastUsedLoginType(-1), std::nullopt);
}

TEST(SignInPage, PrivacyLineAroundItsLinksOrTheFallback) {
  // In the second case the links touch: {terms} takes positions 0 to 6 and {privacy} starts at 7,
  // which still counts as in order and leaves all three parts empty. In the third just the first
  // {terms} becomes a link, and the later one stays as plain text.
  const struct {
    std::string loginPrivacy;
    std::string before, between, after;
  } cases[] = {
      {"By continuing you accept the {terms} and the {privacy}.", "By continuing you accept the ", " and the ", "."},
      {"{terms}{privacy}", "", "", ""},
      {"Accept {terms}, {privacy} and {terms}", "Accept ", ", ", " and {terms}"},
      // Falls back: no privacy link, privacy first, no placeholders at all.
      {"Accept the {terms}.", "I agree to ", " & ", "."},
      {"{privacy} then {terms}", "I agree to ", " & ", "."},
      {"", "I agree to ", " & ", "."},
  };
  for (const auto& c : cases) {
    const auto line = privacyAgreementLine(c.loginPrivacy, "I agree to ");
    EXPECT_EQ(line.before, c.before) << c.loginPrivacy;
    EXPECT_EQ(line.between, c.between) << c.loginPrivacy;
    EXPECT_EQ(line.after, c.after) << c.loginPrivacy;
  }
}

TEST(IntroPager, TheHintFadesOverTheFirstHalfOfTheFirstSwipe) {
  // At 0.3 the value is 1 - 0.54 = 0.46; at 0.56 it would be -0.008 and is held at 0, and at -0.2
  // it would be 1.36 and is held at 1.
  struct Case {
    double page, previous, opacity;
  } cases[] = {
      {0, 0.2, 1},     {0.3, 1, 0.46}, {0.5, 1, 0.1}, {0.56, 1, 0},   {1, 0.7, 0},
      {1.4, 0, 0},     {2, 0.35, 0.35}, // beyond slide 1 it keeps its last value
      {-0.2, 0, 1},    // overscroll above slide 0
  };
  for (const auto& k : cases) EXPECT_NEAR(introHintOpacity(k.page, k.previous), k.opacity, 1e-9) << k.page;
  // Swiping back to slide 0 brings it back.
  double o = 1;
  // Feeds each result into the next call as the pager would. The hint reaches 0 by 0.9, stays
  // there through 1.6, 2.0 and 1.2, and rises again from 0.2 (0.64) to 0.
  for (double p : {0.0, 0.3, 0.9, 1.0, 1.6, 2.0, 1.2, 0.8, 0.2, 0.0}) o = introHintOpacity(p, o);
  EXPECT_EQ(o, 1);
}

TEST(IntroPager, AdvanceGoesToTheNearestSlidePlusOneAndStopsAtTheLast) {
  // 0.4 rounds to 0 and 0.6 to 1, hence targets 1 and 2; 1.7 rounds to 2, and its 3 is cut to the
  // last slide.
  struct Case {
    double page;
    int target;
  } cases[] = {{0, 1}, {0.4, 1}, {0.6, 2}, {1, 2}, {2, 2}, {1.7, 2}, {-0.3, 1}};
  for (const auto& k : cases) EXPECT_EQ(introAdvanceTarget(k.page), k.target) << k.page;
}

}  // namespace
}  // namespace tavo::ui::account
