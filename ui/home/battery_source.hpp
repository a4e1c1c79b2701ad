#pragma once
// Battery state on Linux: the power-supply class in sysfs, read at subscription and then every
// 30 seconds; only changes are reported.
#include <string>

#include "ui/home/runtime_monitors.hpp"

namespace tavo::ui::home {

// The state of the first battery under root ("/sys/class/power_supply"); unknown without one.
BatteryState readSysfsBatteryState(const std::string& root);

class SysfsBatterySource : public BatterySource {
 public:
  static constexpr std::int64_t kPollMs = 30'000;
  SysfsBatterySource(RuntimeScheduler& scheduler, std::string root = "/sys/class/power_supply")
      : scheduler_(scheduler), root_(std::move(root)) {}
  Subscription subscribe(std::function<void(BatteryState)> onChange) override;

 private:
  RuntimeScheduler& scheduler_;
  std::string root_;
};

}  // namespace tavo::ui::home
