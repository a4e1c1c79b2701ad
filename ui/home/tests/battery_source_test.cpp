/*
 * Checks the battery reader against a fake sysfs tree in a temporary directory, one subdirectory
 * per power supply. Each test writes type and status files through supply() and reads them back,
 * either directly or through a polling source. The source runs on a virtual clock, so a file
 * rewritten between two advances shows up as a change without real waiting.
 */
#include "ui/home/battery_source.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace tavo::ui::home {
namespace {

namespace fs = std::filesystem;

struct SysfsBattery : ::testing::Test {
  fs::path root;
  void SetUp() override {
    // The process id and test name keep parallel runs apart; the path is still cleared, so no
    // supply left by an interrupted run is read.
    root = fs::temp_directory_path() /
           ("tavo-battery-" + std::to_string(::getpid()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  void supply(const std::string& name, const std::string& type, const std::string& status) {
    fs::create_directories(root / name);
    std::ofstream(root / name / "type") << type << "\n";
    // Without a status text no status file is made; a second call for the same name truncates and
    // rewrites the old files.
    if (!status.empty()) std::ofstream(root / name / "status") << status << "\n";
  }
};

TEST_F(SysfsBattery, StatusTexts) {
  EXPECT_EQ(readSysfsBatteryState((root / "missing").string()), BatteryState::unknown);
  supply("AC", "Mains", "");
  EXPECT_EQ(readSysfsBatteryState(root.string()), BatteryState::unknown);
  struct Case {
    const char* text;
    BatteryState state;
  };
  for (const Case& k : {Case{"Charging", BatteryState::charging},
                        Case{"Discharging", BatteryState::discharging},
                        Case{"Full", BatteryState::full},
                        Case{"Not charging", BatteryState::connectedNotCharging},
                        Case{"Unknown", BatteryState::unknown}}) {
    supply("BAT0", "Battery", k.text);
    EXPECT_EQ(readSysfsBatteryState(root.string()), k.state) << k.text;
  }
}

TEST_F(SysfsBattery, ReportsChangesUntilUnsubscribed) {
  VirtualScheduler vs;
  SysfsBatterySource src(vs, root.string());
  supply("BAT0", "Battery", "Discharging");
  std::vector<BatteryState> seen;
  auto sub = src.subscribe([&](BatteryState s) { seen.push_back(s); });
  EXPECT_EQ(seen, std::vector<BatteryState>{BatteryState::discharging});
  vs.advance(30'000);
  EXPECT_EQ(seen.size(), 1u);  // unchanged: nothing reported
  supply("BAT0", "Battery", "Charging");
  vs.advance(30'000);
  EXPECT_EQ(seen.back(), BatteryState::charging);
  sub.reset();
  // Ending the subscription must cancel its timer too, not just stop the callbacks.
  EXPECT_EQ(vs.liveTimers(), 0u);
}

}  // namespace
}  // namespace tavo::ui::home
