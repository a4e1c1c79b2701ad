/*
 * Follows records through a scoped backend and a nested capture, then checks that the defaults
 * return when both scopes end. The backend takes levels up to Info, so Debug records show the
 * difference between the two paths.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/log/log.hpp"

using namespace tavo::log;

TEST(Log, BackendLevelsCaptureAndRestore) {
  std::vector<std::string> lines;
  {
    ScopedBackend b([&](Level l, std::string_view t, std::string_view m) {
      lines.push_back(std::string(level_name(l)) + " " + std::string(t) + " " + std::string(m));
    }, Level::Info);
    EXPECT_TRUE(enabled(Level::Info));
    EXPECT_FALSE(enabled(Level::Debug));
    write(Level::Info, "a::b", "one");
    write(Level::Debug, "a::b", "dropped");
    {
      std::vector<std::string> captured;
      ScopedCapture c([&](Level, std::string_view, std::string_view m) { captured.emplace_back(m); });
      EXPECT_TRUE(enabled(Level::Debug));  // a capturing thread takes every level
      write(Level::Debug, "a::b", "captured only");
      // The capture belongs to the test's own thread, so this record reaches the backend but not
      // the captured list.
      std::thread([] { write(Level::Warn, "other", "thread"); }).join();
      EXPECT_EQ(captured, std::vector<std::string>{"captured only"});
    }
    // Off is refused before either the capture or the backend is asked.
    write(Level::Off, "a::b", "never");
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO a::b one", "WARN other thread"}));
  EXPECT_FALSE(backend());  // the previous (none) is back
  EXPECT_TRUE(enabled(Level::Warn));
  EXPECT_FALSE(enabled(Level::Info));
}
