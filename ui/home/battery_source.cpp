/*
 * Reads the battery state from a sysfs directory and reports changes by polling it with a
 * repeating timer.
 */
#include "ui/home/battery_source.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

namespace tavo::ui::home {

namespace {

// Returns the first line without trailing spaces or carriage returns, or an empty string if the
// file can't be read.
std::string firstLine(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  if (in) std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

BatteryState readSysfsBatteryState(const std::string& root) {
  std::error_code ec;
  std::vector<std::filesystem::path> supplies;
  // The error code overloads turn a missing root into an empty list, and so into unknown, instead
  // of an exception.
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    supplies.push_back(it->path());
  // Directory order is unspecified. Sorting makes the first battery the same on every poll, for
  // example BAT0 before BAT1.
  std::sort(supplies.begin(), supplies.end());
  for (const auto& p : supplies) {
    if (firstLine(p / "type") != "Battery") continue;
    const std::string status = firstLine(p / "status");
    if (status == "Charging") return BatteryState::charging;
    if (status == "Discharging") return BatteryState::discharging;
    if (status == "Full") return BatteryState::full;
    if (status == "Not charging") return BatteryState::connectedNotCharging;
    // The first battery decides, even if its status is not recognised.
    return BatteryState::unknown;
  }
  return BatteryState::unknown;
}

Subscription SysfsBatterySource::subscribe(std::function<void(BatteryState)> onChange) {
  struct Watch {
    // Starting at unknown means the first check reports nothing if the state is unknown.
    BatteryState last = BatteryState::unknown;
    std::function<void(BatteryState)> cb;
  };
  auto w = std::make_shared<Watch>();
  w->cb = std::move(onChange);
  auto check = [w, root = root_] {
    const BatteryState s = readSysfsBatteryState(root);
    if (s != w->last) {
      w->last = s;
      w->cb(s);
    }
  };
  // Reports a known state before subscribe returns.
  check();
  const auto id = scheduler_.startTimer(kPollMs, true, check);
  // The subscription keeps a plain pointer, so the scheduler must outlive it. The source need not,
  // as the timer has its own copy of the root.
  RuntimeScheduler* sched = &scheduler_;
  return Subscription([sched, id] { sched->cancelTimer(id); });
}

}  // namespace tavo::ui::home
