/*
 * Checks that the overlay stays up while at least one action runs and that each action gives back
 * its own show once. runWithLoadingOverlay shows the overlay, hands the action a finish callback
 * and passes the outcome on, with an empty optional for success.
 */
#include "ui/shell/loading_overlay.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using namespace tavo::ui;

TEST(LoadingOverlay, CountedShowsAndOneRemovalPerAction) {
  LoadingOverlay o;
  std::vector<bool> changes;
  o.setListener([&](bool shown) { changes.push_back(shown); });
  o.remove();  // nothing shown: ignored
  LoadingResult first, second;
  std::vector<std::optional<std::string>> results;
  // The actions only store their finish callback, so both are still running when the first one
  // ends.
  runWithLoadingOverlay(o, [&](LoadingResult f) { first = f; }, [&](auto e) { results.push_back(e); });
  runWithLoadingOverlay(o, [&](LoadingResult f) { second = f; }, [&](auto e) { results.push_back(e); });
  EXPECT_TRUE(o.shown());
  first(std::nullopt);
  first(std::string("late"));  // a second finish of the same action changes nothing
  EXPECT_TRUE(o.shown());      // the other action still runs
  second(std::string("refused"));
  EXPECT_FALSE(o.shown());
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
  EXPECT_EQ(results, (std::vector<std::optional<std::string>>{std::nullopt, std::string("refused")}));
}

TEST(LoadingOverlay, ThrowingActionRemovesTheOverlayAndPassesTheFailureOn) {
  LoadingOverlay o;
  std::optional<std::string> error;
  runWithLoadingOverlay(o, [](LoadingResult) { throw std::runtime_error("launch failed"); },
                        [&](auto e) { error = e; });
  // The action threw before finishing, so the exception itself has to count as its finish.
  EXPECT_FALSE(o.shown());
  EXPECT_EQ(error, std::optional<std::string>("launch failed"));
}
