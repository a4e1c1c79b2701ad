#include "ui/shell/logger.hpp"

#include <gtest/gtest.h>

using namespace tavo::ui;

namespace {
struct Capture {
  std::vector<std::string> lines;
  Capture() {
    setLogLineSink([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~Capture() {
    setLogLineSink(nullptr);
    appLogger().resetForTests();
  }
};
}  // namespace

TEST(AppLogger, DropsEverythingBeforeSetup) {
  Capture c;
  appLogger().resetForTests();
  logError("x");
  logWarn("y", "e");
  EXPECT_TRUE(c.lines.empty());
}

TEST(AppLogger, ThresholdAndLineFormat) {
  Capture c;
  setupLogging();
  logDebug("d");
  logInfo("i");
  EXPECT_TRUE(c.lines.empty());
  logWarn("[NetworkLog] writer not installed, dropping network log");
  ASSERT_EQ(c.lines.size(), 1u);
  const std::string& l = c.lines[0];
  ASSERT_GE(l.size(), 21u);
  EXPECT_EQ(l[0], '[');
  EXPECT_EQ(l[3], ':');
  EXPECT_EQ(l[9], '.');
  EXPECT_EQ(l.substr(14), "WARN ] [NetworkLog] writer not installed, dropping network log");
}

TEST(AppLogger, ErrorLineAndEmbeddedBreaks) {
  Capture c;
  setupLogging();
  logError("first\nsecond", "boom", "stack is never printed");
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_NE(c.lines[0].find("ERRO ] first"), std::string::npos);
  EXPECT_EQ(c.lines[1], "second");
  EXPECT_EQ(c.lines[2], "  Error: boom");
}

TEST(AppLogger, TimeFieldIsAlwaysTwelveCharacters) {
  // Local midnight of some day and a time with milliseconds.
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_isdst = -1;
  const auto midnight = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(formatLogTime(midnight), "00:00:00.000");
  EXPECT_EQ(formatLogTime(midnight + std::chrono::milliseconds(9 * 3600000 + 5 * 60000 + 3042)), "09:05:03.042");
}
