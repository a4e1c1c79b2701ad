/*
 * Pins layout, drawing and input rules of the shared controls, mostly through tables of inputs and
 * exact results. Several limits are tried on both sides, such as a width of 599 and 600, so moving
 * one breaks a case. Key timing runs on a virtual clock, and the file check and letter functions
 * are passed in, so those results depend on neither real time nor real files.
 */
#include "ui/kit/controls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

namespace tavo::ui::kit {
namespace {

// For mobile, 599 stays phone and 600 becomes a tablet, and the square 800 by 800 counts as
// portrait. At width 1300 the centre is 650: the hinge from 640 to 644 has its middle at 642, 8
// away, while the one around 659 is 9 away. A cutout at the centre is ignored, and a horizontal
// fold across the middle gives tabletPortrait although the window is wide.
TEST(AppLayoutOf, FamiliesSizesAndHinges) {
  struct Case {
    std::string family;
    double w, h;
    std::vector<DisplayFeature> features;
    AppLayout want;
  };
  using T = DisplayFeature::Type;
  const Case cases[] = {
      {"desktop", 1400, 900, {}, AppLayout::phone},
      {"tv", 1920, 1080, {}, AppLayout::phone},
      {"mobile", 599, 900, {}, AppLayout::phone},
      {"mobile", 600, 800, {}, AppLayout::tabletPortrait},
      {"mobile", 1000, 700, {}, AppLayout::splitLandscape},
      {"mobile", 1130, 800, {}, AppLayout::tabletLandscape},
      {"mobile", 800, 800, {}, AppLayout::tabletPortrait},
      // A vertical hinge 8 off the centre splits even a wide window; 9 off is passed over.
      {"mobile", 1300, 800, {{T::hinge, {640, 0, 644, 800}}}, AppLayout::splitLandscape},
      {"mobile", 1300, 800, {{T::hinge, {650 + 9 - 2, 0, 650 + 9 + 2, 800}}}, AppLayout::tabletLandscape},
      {"mobile", 1300, 800, {{T::cutout, {648, 0, 652, 800}}}, AppLayout::tabletLandscape},
      {"mobile", 1300, 800, {{T::fold, {0, 398, 1300, 402}}}, AppLayout::tabletPortrait},
  };
  for (const auto& c : cases)
    EXPECT_EQ(appLayoutOf(c.family, c.w, c.h, c.features), c.want) << c.family << " " << c.w << "x" << c.h;
}

TEST(VerticalBarInset, EdgesWidthsAndOcclusions) {
  WindowGeometry g;
  g.edge = VerticalBarEdge::left;
  // The bar takes the width of the side padding, and the last value is the top padding plus 8: 10
  // + 8 = 18. A padding of 53.5 is too narrow for a bar, and the tablet layout gets none.
  EXPECT_EQ(verticalBarInsetOf(g, 1000, {54, 10, 0, 0}, AppLayout::phone), (VerticalBarInset{0, 54, 18}));
  EXPECT_EQ(verticalBarInsetOf(g, 1000, {53.5, 10, 0, 0}, AppLayout::phone), std::nullopt);
  EXPECT_EQ(verticalBarInsetOf(g, 1000, {60, 10, 0, 0}, AppLayout::tabletPortrait), std::nullopt);
  // An occlusion ending at the bar's edge does not count; every occlusion over the bar does,
  // whether its window is active or not.
  g.occlusions = {UiRect{54, 0, 146, 300}, UiRect{10, 0, 30, 120}};
  // The occlusion over the bar reaches down to 120, so the last value is 120 + 8 = 128; counting
  // the one from x = 54 would give 308.
  EXPECT_EQ(verticalBarInsetOf(g, 1000, {54, 10, 0, 0}, AppLayout::phone), (VerticalBarInset{0, 54, 128}));
  g.edge = VerticalBarEdge::right;
  g.occlusions.clear();
  EXPECT_EQ(verticalBarInsetOf(g, 1000, {0, 0, 60, 0}, AppLayout::phone), (VerticalBarInset{940, 60, 8}));
  g.edge.reset();
  EXPECT_EQ(verticalBarInsetOf(g, 1000, {60, 0, 60, 0}, AppLayout::phone), std::nullopt);
}

TEST(CountryFlagAsset, OnlySafeCodesBecomePaths) {
  EXPECT_EQ(flagAssetPath("JP"), "qrc:/assets/images/country_rect/jp.svg");
  EXPECT_EQ(flagAssetPath("us-1"), "qrc:/assets/images/country_rect/us-1.svg");
  for (const char* bad : {"", "../etc/passwd", "jp.svg", "j p", "a/b", "abcdefghijklmnopq", "日本", "%2e%2e"})
    EXPECT_EQ(flagAssetPath(bad), std::nullopt) << bad;
  FlagFailures f;
  EXPECT_FALSE(f.failed("intelligent"));
  // The picture: the application's own when bundled, else the system's flag of the country.
  const std::vector<std::string> files{":/assets/images/country_rect/intelligent.svg", "/flags/gb.svg",
                                       "/flags/jp.svg", "/flags/ca.svg", "/flags/zz.svg",
                                       "/flags/xk.svg", "/flags/qz.svg"};
  auto exists = [&](const std::string& p) { return std::find(files.begin(), files.end(), p) != files.end(); };
  struct Case { const char* code; std::optional<std::string> want; };
  // The bundled picture is looked up as a ":/" path but returned as a qrc URL. uk maps to gb, and
  // a suffix after - or _ is cut off, so gb-lon also finds gb.svg. Files for zz, xk and qz are in
  // the list, so their refusal comes from the code and not from a missing picture.
  const Case cases[] = {
      {"intelligent", "qrc:/assets/images/country_rect/intelligent.svg"},
      {"JP", "file:///flags/jp.svg"},
      {"ca", "file:///flags/ca.svg"},
      {"uk", "file:///flags/gb.svg"},
      {"gb-lon", "file:///flags/gb.svg"},
      {"jp_2", "file:///flags/jp.svg"},
      {"sg", std::nullopt},           // no file
      {"jpn", std::nullopt},          // not a country's two letters
      {"zz", std::nullopt},           // left to users by ISO: no country
      {"xk", std::nullopt},
      {"qz", std::nullopt},
      {"../gb", std::nullopt},        // unsafe
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(flagPicture(c.code, "/flags", exists), c.want) << c.code;
  EXPECT_EQ(flagPicture("jp", "", exists), std::nullopt);
  f.markFailed("intelligent");
  f.markFailed("intelligent");
  EXPECT_TRUE(f.failed("intelligent"));
  EXPECT_FALSE(f.failed("jp"));
}

TEST(CloseButton, Geometry) {
  EXPECT_EQ(closeButtonGeometry(std::nullopt), (CloseButtonGeometry{44, 44, 12, 22}));
  EXPECT_EQ(closeButtonGeometry(56.0, 12), (CloseButtonGeometry{44, 50, 30, 40}));
}

TEST(EdgeFade, StopsAreCappedAt45Percent) {
  // Two fades of 80 would overlap in 100, so each is cut to 45 and the middle tenth stays opaque.
  // Without a fade at the start both its stops sit at 0 with full opacity, and a length of 0 still
  // gives finite stops, as hard edges.
  EXPECT_EQ(edgeFadeStops(100, 80, 80),
            (std::vector<FadeStop>{{0, 0}, {0.45, 1}, {0.55, 1}, {1, 0}}));
  EXPECT_EQ(edgeFadeStops(100, 0, 10), (std::vector<FadeStop>{{0, 1}, {0, 1}, {0.9, 1}, {1, 0}}));
  EXPECT_EQ(edgeFadeStops(0, 10, 10), (std::vector<FadeStop>{{0, 0}, {0, 1}, {1, 1}, {1, 0}}));
}

TEST(TvDesignScale, FullHdIsLaidOutAt960) {
  // 1920 / 960 gives scale 2, so the height becomes 540, the padding 40 and 20 becomes 20 and 10,
  // and the pixel ratio 1 becomes 2.
  auto b = tvDesignBox(1920, 1080, 1.0, {0, 40, 0, 20});
  EXPECT_DOUBLE_EQ(b.scale, 2);
  EXPECT_DOUBLE_EQ(b.width, 960);
  EXPECT_DOUBLE_EQ(b.height, 540);
  EXPECT_DOUBLE_EQ(b.devicePixelRatio, 2);
  EXPECT_DOUBLE_EQ(b.padding.top, 20);
  EXPECT_DOUBLE_EQ(b.padding.bottom, 10);
}

TEST(ProgressRing, Look) {
  EXPECT_DOUBLE_EQ(progressRingLook(0, false).opacity, 0);
  EXPECT_DOUBLE_EQ(progressRingLook(1.0 / 3, false).opacity, 1);
  EXPECT_TRUE(progressRingLook(1, false).showsAction);
  EXPECT_FALSE(progressRingLook(0.99, false).showsAction);
  EXPECT_DOUBLE_EQ(progressRingLook(0.5, true).scale, 1);
  EXPECT_DOUBLE_EQ(progressRingLook(0.5, false).scale, 0.9);
}

TEST(SafeModeIcon, BounceAndTint) {
  // Selected: down to 0.8 at 35 %, then an elastic return that overshoots and settles at 1.
  EXPECT_DOUBLE_EQ(safeModeBounceScale(0, true), 1);
  EXPECT_NEAR(safeModeBounceScale(0.175, true), 0.9, 1e-9);
  EXPECT_NEAR(safeModeBounceScale(0.35, true), 0.8, 1e-9);
  EXPECT_DOUBLE_EQ(safeModeBounceScale(1, true), 1);
  double peak = 0;
  // Samples only the return phase, where a plain ease back to 1 would not pass the strict check
  // above 1.
  for (double v = 0.35; v <= 1; v += 0.005) peak = std::max(peak, safeModeBounceScale(v, true));
  EXPECT_GT(peak, 1.0) << "the spring overshoots";
  EXPECT_LT(peak, 1.1);
  // Unselected: never scaled.
  for (double v : {0.0, 0.2, 0.35, 0.7, 1.0}) EXPECT_DOUBLE_EQ(safeModeBounceScale(v, false), 1);
  EXPECT_EQ(safeModeTint(true, true), SafeModeTint::primary);
  EXPECT_EQ(safeModeTint(false, true), SafeModeTint::none);
  EXPECT_EQ(safeModeTint(true, false), SafeModeTint::grey);
  EXPECT_EQ(safeModeTint(false, false), SafeModeTint::grey);
}

TEST(LetterTile, BlankAndFirstCharacter) {
  auto first = [](const std::string& s) { return s.substr(0, 1); };
  // Maps only the single letter a, so the last check also proves that the text is trimmed and cut
  // before it is raised.
  auto upper = [](const std::string& s) { return s == "a" ? std::string("A") : s; };
  EXPECT_EQ(letterTileText("   ", first, upper), "?");
  EXPECT_EQ(letterTileText("", first, upper), "?");
  EXPECT_EQ(letterTileText("  apple ", first, upper), "A");
}

class SelectHold : public ::testing::Test {
 protected:
  using K = SelectHoldKeys::Key;
  // keys uses the clock and both counters, so it is declared after them and destroyed before them.
  home::VirtualScheduler sched;
  int selects = 0, holds = 0;
  SelectHoldKeys keys{sched, [this] { ++selects; }, [this] { ++holds; }};
};

TEST_F(SelectHold, ShortPressSelectsOnKeyUp) {
  EXPECT_TRUE(keys.keyDown(K::select, false));
  sched.advance(300);
  EXPECT_EQ(selects, 0);
  EXPECT_TRUE(keys.keyUp(K::select));
  EXPECT_EQ(selects, 1);
  EXPECT_EQ(holds, 0);
}

TEST_F(SelectHold, HoldingFiveHundredMsHoldsOnceAndTheKeyUpSelectsNothing) {
  keys.keyDown(K::enter, false);
  sched.advance(499);
  EXPECT_EQ(holds, 0);
  sched.advance(1);
  EXPECT_EQ(holds, 1);
  keys.keyUp(K::enter);
  EXPECT_EQ(selects, 0);
  sched.advance(2000);
  EXPECT_EQ(holds, 1);
}

TEST_F(SelectHold, RepeatHoldsAtOnce) {
  keys.keyDown(K::space, false);
  sched.advance(100);
  // An auto-repeat shows that the key is held, so the hold fires at 100 ms without waiting for
  // 500; the next repeat and the key up then add nothing.
  keys.keyDown(K::space, true);
  EXPECT_EQ(holds, 1);
  keys.keyDown(K::space, true);
  keys.keyUp(K::space);
  EXPECT_EQ(holds, 1);
  EXPECT_EQ(selects, 0);
}

TEST_F(SelectHold, OtherKeysAndFocusLoss) {
  EXPECT_FALSE(keys.keyDown(K::other, false));
  keys.keyDown(K::select, false);
  keys.keyUp(K::enter);  // a key up of another key is ignored
  EXPECT_EQ(selects, 0);
  // Losing focus drops the press and its timer, so the later key up has no press to finish.
  keys.focusLost();
  sched.advance(1000);
  EXPECT_EQ(holds, 0);
  keys.keyUp(K::select);
  EXPECT_EQ(selects, 0);
  EXPECT_EQ(sched.liveTimers(), 0u);
}

TEST(RoutingRows, AddedOnTextByTheLocalCalendar) {
  // Noon keeps the date well away from midnight, and tm_isdst = -1 lets mktime work out daylight
  // time. tm counts years from 1900 and months from 0.
  auto localMs = [](int year, int month, int day) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
  };
  const auto now = localMs(2026, 6, 1);
  EXPECT_EQ(addedOnText(localMs(2026, 3, 5), now),
            (TextKey{"home_app_blacklist_added_on", {{"month", "3"}, {"day", "5"}}}));
  // The calendar year decides, not the distance: 31 December is only five months earlier, yet the
  // year is shown.
  EXPECT_EQ(addedOnText(localMs(2025, 12, 31), now),
            (TextKey{"home_app_blacklist_added_on_year", {{"year", "2025"}, {"month", "12"}, {"day", "31"}}}));
}

TEST(RoutingRows, QuestionLinkSplit) {
  struct Case { const char* text; const char* question; const char* link; };
  const Case cases[] = {
      {"Missing an app? Request it", "Missing an app? ", "Request it"},
      {"\u6ca1\u6709\u627e\u5230\uff1f\u53cd\u9988", "\u6ca1\u6709\u627e\u5230\uff1f", "\u53cd\u9988"},
      {"\u0644\u0645 \u062a\u062c\u062f\u061f \u0627\u0637\u0644\u0628", "\u0644\u0645 \u062a\u062c\u062f\u061f",
       "\u0627\u0637\u0644\u0628"},
      {"Why? Really\uff1f  Ask us ", "Why? Really\uff1f", "Ask us"},
      {"Really\uff1f Why? Ask", "Really\uff1f Why? ", "Ask"},
      {"Ask us", "", "Ask us"},
      {"Only?", "Only? ", ""},
  };
  // The split comes after the last question mark, be it ASCII, full-width or Arabic, and the link
  // is trimmed. An ASCII mark leaves one space behind it in the question, even at the end of the
  // text; the other two leave none. Without a mark the whole text is the link.
  for (const auto& c : cases) EXPECT_EQ(splitQuestionLink(c.text), (QuestionLink{c.question, c.link})) << c.text;
}

TEST(Toasts, DisplayTimeByKind) {
  EXPECT_EQ(toastSeconds(noticeKindFrom("success")), 3);
  EXPECT_EQ(toastSeconds(noticeKindFrom("info")), 5);
  EXPECT_EQ(toastSeconds(noticeKindFrom("warning")), 7);
  EXPECT_EQ(toastSeconds(noticeKindFrom("error")), 7);
  EXPECT_EQ(toastSeconds(noticeKindFrom("error"), 2), 2);
  EXPECT_EQ(toastSeconds(noticeKindFrom("shout")), 5);
}

TEST(Toasts, LeftInsetBesideTheSidebar) {
  using L = DesktopLayout;
  struct Case { bool desktop; const char* location; L size; bool hidden; double inset; };
  // A shown sidebar gives its width plus 10: 72 + 10 = 82 and 220 + 10 = 230. The narrow layout, a
  // hidden sidebar, and the login, splash and must_update pages give 0.
  const Case cases[] = {
      {true, "/home", L::standard, false, 82},  {true, "/home", L::wide, false, 230},
      {true, "/home", L::wide, true, 0},        {true, "/login/email", L::wide, false, 0},
      {true, "/splash", L::standard, false, 0}, {true, "/home", L::narrow, false, 0},
      {false, "/home", L::wide, false, 0},      {true, "/must_update", L::wide, false, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(toastLeftInset(c.desktop, c.location, c.size, c.hidden), c.inset) << c.location << " " << valueName(c.size);
  EXPECT_EQ(desktopSidebarWidth(L::standard, false), 72);
  EXPECT_EQ(desktopSidebarWidth(L::wide, false), 220);
  EXPECT_EQ(desktopSidebarWidth(L::standard, true, {30, 10, 100, 30}), 70 + 40 + 10);
}

TEST(Toasts, SwipeToDismiss) {
  struct Case { double offset, velocity; bool dismiss; };
  // A swipe needs enough distance, as -24 with no velocity, or some distance with enough speed, as
  // -10 at -600. Speed alone does not do: -7 at -2000 stays.
  const Case cases[] = {
      {-20, -100, false}, {-24, 0, true}, {-10, -600, true}, {-10, -500, false}, {-7, -2000, false}, {0, -900, false},
  };
  for (const auto& c : cases) EXPECT_EQ(noticeSwipeDismisses(c.offset, c.velocity), c.dismiss) << c.offset << " " << c.velocity;
  // The sum is held between -80 and 0: -100 becomes -80, and 15 becomes 0.
  EXPECT_EQ(noticeSwipeOffset(-70, -30), -80);
  EXPECT_EQ(noticeSwipeOffset(-5, 20), 0);
  EXPECT_EQ(noticeSwipeOffset(-5, -10), -15);
}

}  // namespace
}  // namespace tavo::ui::kit
