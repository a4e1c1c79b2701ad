/*
 * Drives the window controls against a fake window made of the fixture's plain fields. A resize is
 * only recorded, and its completion is parked in finishResize, so a test decides when the window
 * manager is done and can act while the controls are still busy. Calling finishResize sets the new
 * width and then runs the controls' callback.
 */
#include "ui/settings/desktop/window_controls.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tavo::ui::settings {
namespace {

struct WindowControlsTest : ::testing::Test {
  bool maximised = false, hidden = false, resizeFails = false;
  int width = 1120;
  std::vector<int> resizes;
  std::function<void()> finishResize;
  std::unique_ptr<DesktopWindowControls> c;
  void SetUp() override {
    WindowControlDeps d{
        .maximisedOrFullScreen = [this] { return maximised; },
        .width = [this] { return width; },
        .resize =
            [this](int w, std::function<void()> done) {
              // Throws before recording, so a failed resize leaves neither an entry in resizes nor
              // a new finishResize.
              if (resizeFails) throw std::runtime_error("no window manager");
              resizes.push_back(w);
              finishResize = [this, w, done] {
                // The width changes before done runs, so the controls read the new value if they
                // ask for it there.
                width = w;
                done();
              };
            },
        .sidebarHidden = [this] { return hidden; },
        .setSidebarHidden = [this](bool h) { hidden = h; },
    };
    c = std::make_unique<DesktopWindowControls>(std::move(d));
  }
};

TEST_F(WindowControlsTest, ToggleRunsOnceAndNeverResizesAMaximisedWindow) {
  c->toggleDesktopSidebar();
  c->toggleDesktopSidebar();  // a second click while the window manager resizes
  // 1120 less 230 gives 890; the second click adds no entry because the first resize is still
  // pending.
  EXPECT_EQ(resizes, (std::vector<int>{890}));
  finishResize();
  EXPECT_TRUE(hidden);
  EXPECT_FALSE(c->busy());
  c->toggleDesktopSidebar();
  finishResize();
  EXPECT_EQ(resizes.back(), 1120);
  EXPECT_FALSE(hidden);
  maximised = true;
  c->toggleDesktopSidebar();
  EXPECT_EQ(resizes.size(), 2u);
  EXPECT_TRUE(hidden);  // only the preference
  EXPECT_FALSE(c->busy());
  // A failing resize is logged and the preference still changes.
  maximised = false;
  resizeFails = true;
  c->toggleDesktopSidebar();
  EXPECT_FALSE(hidden);
  EXPECT_FALSE(c->busy());
}

TEST_F(WindowControlsTest, WideningShowsAHiddenSidebar) {
  width = 600;
  c->expandDesktopWindow();
  c->expandDesktopWindow();
  EXPECT_EQ(resizes, (std::vector<int>{1120}));
  finishResize();
  EXPECT_FALSE(hidden);
  hidden = true;
  width = 700;
  c->expandDesktopWindow();
  finishResize();
  EXPECT_FALSE(hidden);
  maximised = true;
  hidden = true;
  c->expandDesktopWindow();
  // Still two: a maximised window only gets its sidebar back.
  EXPECT_EQ(resizes.size(), 2u);
  EXPECT_FALSE(hidden);
}

TEST(WindowControls, SidebarDestinationsAndTitleBarButtons) {
  // The query is ignored (/home?x=1 gives 0), but /homework gives 2, so a route must match as a
  // whole and not by its first letters.
  const std::vector<std::pair<std::string, int>> routes = {
      {"/home", 0}, {"/home?x=1", 0}, {"/share", 1}, {"/settings", 2}, {"/setting", 2}, {"/profile", 2}, {"/homework", 2}};
  for (const auto& [loc, want] : routes) EXPECT_EQ(sidebarDestinationFor(loc), want) << loc;
  using V = std::vector<std::string>;
  EXPECT_EQ(titleBarActions("wide", false), (V{"expand"}));
  EXPECT_EQ(titleBarActions("wide", true), (V{"expand", "share", "settings"}));
  EXPECT_EQ(titleBarActions("narrow", false), (V{"expand", "share"}));
  EXPECT_EQ(titleBarActions("standard", true), V{});
}

}  // namespace
}  // namespace tavo::ui::settings
