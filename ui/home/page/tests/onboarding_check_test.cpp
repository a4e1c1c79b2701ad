/*
 * Checks when the home opens the app library for onboarding, when it drops the mark instead, and
 * when it loads the catalogue or does nothing. A fake home supplies the conditions and logs the
 * three operations. `schedule` puts the check off until the frame callbacks run, while `check`
 * acts at once. After an opening, the library counts as shown until the test calls the stored
 * `closeLibrary`.
 */
#include "ui/home/page/onboarding_check.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tavo::ui::home {
namespace {

struct FakeHome : OnboardingCheckPort {
  bool shown = true, mobile = true, animationDone = true, over = false;
  AppLibraryOnboardingCheck result = AppLibraryOnboardingCheck::due;
  AppCatalogStatus catalog = AppCatalogStatus::ready;
  std::string location = "/home";
  std::vector<std::string> log;
  std::function<void()> closeLibrary;
  std::vector<std::function<void()>> frames;

  bool pageShown() override { return shown; }
  AppLibraryOnboardingCheck checkResult() override { return result; }
  void dropMark() override { log.push_back("drop"); }
  bool mobileLayout() override { return mobile; }
  bool firstAnimationDone() override { return animationDone; }
  std::string routerLocation() override { return location; }
  bool somethingOver() override { return over; }
  AppCatalogStatus catalogStatus() override { return catalog; }
  void loadCatalog() override { log.push_back("load"); }
  void openLibrary(std::function<void()> closed) override {
    log.push_back("open");
    // Kept so that the test chooses when the library closes; a second opening replaces it.
    closeLibrary = std::move(closed);
  }
  void afterFrame(std::function<void()> fn) override { frames.push_back(std::move(fn)); }
};

using Log = std::vector<std::string>;

TEST(AppLibraryOnboarding, WhenTheHomeShowsTheLibraryDropsTheMarkOrWaits) {
  struct Case {
    const char* name;
    AppLibraryOnboardingCheck result;
    bool mobile, animationDone, over;
    std::string location;
    AppCatalogStatus catalog;
    // Passed to `schedule`. It decides the outcome for a failed catalogue, which loads again with
    // true and is left alone with false. An idle one loads even with false.
    bool refresh;
    Log want;
  } cases[] = {
      {"due and ready", AppLibraryOnboardingCheck::due, true, true, false, "/home", AppCatalogStatus::ready, true,
       {"open"}},
      {"apps in the list: the mark goes", AppLibraryOnboardingCheck::stale, true, true, false, "/home",
       AppCatalogStatus::ready, true, {"drop"}},
      {"not marked", AppLibraryOnboardingCheck::none, true, true, false, "/home", AppCatalogStatus::ready, true, {}},
      {"desktop or TV", AppLibraryOnboardingCheck::due, false, true, false, "/home", AppCatalogStatus::ready, true, {}},
      {"first animation running", AppLibraryOnboardingCheck::due, true, false, false, "/home", AppCatalogStatus::ready,
       true, {}},
      {"over a dialog or a pushed page", AppLibraryOnboardingCheck::due, true, true, true, "/home",
       AppCatalogStatus::ready, true, {}},
      {"another page", AppLibraryOnboardingCheck::due, true, true, false, "/setting", AppCatalogStatus::ready, true, {}},
      {"catalogue idle", AppLibraryOnboardingCheck::due, true, true, false, "/home", AppCatalogStatus::idle, false,
       {"load"}},
      {"catalogue loading", AppLibraryOnboardingCheck::due, true, true, false, "/home", AppCatalogStatus::loading, true,
       {}},
      {"failed, retried by the check's own triggers", AppLibraryOnboardingCheck::due, true, true, false, "/home",
       AppCatalogStatus::failed, true, {"load"}},
      {"failed, not retried by a catalogue change", AppLibraryOnboardingCheck::due, true, true, false, "/home",
       AppCatalogStatus::failed, false, {}},
  };
  for (const auto& c : cases) {
    // A new home and a new check for each row, so an opening in one row cannot block the next.
    FakeHome home;
    home.result = c.result;
    home.mobile = c.mobile;
    home.animationDone = c.animationDone;
    home.over = c.over;
    home.location = c.location;
    home.catalog = c.catalog;
    AppLibraryOnboarding check(home);
    check.schedule(c.refresh);
    EXPECT_TRUE(home.log.empty()) << c.name << ": after the frame";
    for (auto& f : home.frames) f();
    EXPECT_EQ(home.log, c.want) << c.name;
  }
}

TEST(AppLibraryOnboarding, OpensOnceWhileOpenAndAgainAfterItClosed) {
  FakeHome home;
  AppLibraryOnboarding check(home);
  check.check(true);
  // The conditions still hold, but the library is open, so this second call adds no entry.
  check.check(true);
  EXPECT_EQ(home.log, (Log{"open"}));
  EXPECT_TRUE(check.sheetShown());
  home.closeLibrary();
  // Closing clears the flag and does not reopen the library by itself; that takes another check.
  EXPECT_FALSE(check.sheetShown());
  check.check(true);  // still no application: the next trigger opens it again
  EXPECT_EQ(home.log, (Log{"open", "open"}));

  home.shown = false;
  // Closed first, so that the hidden page is what stops the next check, not a library still open.
  home.closeLibrary();
  check.check(true);
  EXPECT_EQ(home.log, (Log{"open", "open"})) << "a page off screen checks nothing";
}

}  // namespace
}  // namespace tavo::ui::home
