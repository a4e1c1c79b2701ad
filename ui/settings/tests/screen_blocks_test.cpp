/*
 * Exercises the state of a confirm sheet whose action answers later, and the choice made for a
 * back action at home. The fixture keeps every completion callback in a list and the tests call it
 * by hand, which lets them inspect the busy sheet, answer twice or hide the sheet before the
 * answer.
 */
#include "ui/settings/screen_blocks.hpp"

#include <gtest/gtest.h>

namespace tavo::ui::settings {
namespace {

struct SheetTest : ::testing::Test {
  bool shown = true;
  int redraws = 0;
  std::vector<std::string> failures;
  std::vector<std::function<void(std::optional<std::string>)>> running;
  int runs = 0;
  ConfirmSheetState sheet{{
      .stillShown = [this] { return shown; },
      .changed = [this] { ++redraws; },
      .failed = [this](const std::string& e) { failures.push_back(e); },
  }};
  ConfirmSheetState::Action action = [this](std::function<void(std::optional<std::string>)> done) {
    ++runs;
    running.push_back(std::move(done));
  };
};

TEST_F(SheetTest, TwoQuickPressesRunTheConfirmOnceAndCancelWaits) {
  EXPECT_TRUE(sheet.pressPrimary(action));
  EXPECT_FALSE(sheet.pressPrimary(action));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(sheet.busy());
  EXPECT_FALSE(sheet.cancelEnabled());
  EXPECT_FALSE(sheet.canClose());
  running[0](std::nullopt);
  EXPECT_FALSE(sheet.busy());
  EXPECT_TRUE(sheet.cancelEnabled());
  // One redraw came from turning busy and one from the answer.
  EXPECT_EQ(redraws, 2);
  running[0](std::nullopt);  // answered once
  EXPECT_EQ(redraws, 2);
}

TEST_F(SheetTest, AFailedConfirmClearsBusyAndIsPassedOn) {
  sheet.pressPrimary(action);
  running[0](std::string("no network"));
  EXPECT_FALSE(sheet.busy());
  EXPECT_EQ(failures, std::vector<std::string>{"no network"});
  EXPECT_TRUE(sheet.pressPrimary(action));  // the sheet stays open and can confirm again
}

TEST_F(SheetTest, ASheetClosedMeanwhileIsNotTouched) {
  sheet.pressPrimary(action);
  shown = false;
  running[0](std::nullopt);
  // The only redraw is that of the press; an answer arriving when stillShown is false adds none.
  EXPECT_EQ(redraws, 1);
}

TEST(HomeBackGuard, OrderOfTheChecks) {
  EXPECT_EQ(homeBack(false, false), HomeBackResult::pop);
  EXPECT_EQ(homeBack(true, false), HomeBackResult::syncPanelExtent);
  EXPECT_EQ(homeBack(false, true), HomeBackResult::bodyHandles);
  // If both flags are set, the body goes before the panel sync.
  EXPECT_EQ(homeBack(true, true), HomeBackResult::bodyHandles);
}

}  // namespace
}  // namespace tavo::ui::settings
