/*
 * Checks how log text becomes view lines: split at each line feed and reversed, so a trailing feed
 * gives a leading empty line.
 */
#include "ui/diagnostics/log_view.hpp"

#include <gtest/gtest.h>

namespace tavo::ui::diagnostics {
namespace {

TEST(LogView, NewestLineFirst) {
  using L = std::vector<std::string>;
  EXPECT_EQ(logViewLines("a\nb"), (L{"b", "a"}));
  EXPECT_EQ(logViewLines("a\nb\n"), (L{"", "b", "a"}));
  EXPECT_EQ(logViewLines(""), (L{"(Empty Content)"}));
  EXPECT_EQ(logViewLines("\n\n"), (L{"", "", ""}));
  EXPECT_EQ(logViewLines("one"), (L{"one"}));
}

}  // namespace
}  // namespace tavo::ui::diagnostics
