// Sleep and resume of the machine, told to whoever holds the tunnel: `sleep` before the
// machine sleeps (its completion says the tunnel is ready for it), `wake` after resume.
// These are the provider's own sleep and wake calls.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/dbus/wire.hpp"

namespace tavo::platform {

struct SleepHandler {
  std::function<void(std::function<void()> ready)> sleep;
  std::function<void()> wake;
};

class SleepMonitor {
 public:
  virtual ~SleepMonitor() = default;
  // Starts watching; the handler's calls come from the monitor's own thread.
  virtual void start(SleepHandler handler) = 0;
  // Stops watching and waits until no handler call runs any more.
  virtual void stop() = 0;
};

struct LogindSleepOptions {
  std::string bus_address = dbus::system_bus_address();
  // Shown by `systemd-inhibit --list` for the delay lock.
  std::string who = "Tavo tunnel";
  std::string why = "Pausing the tunnel before sleep";
  // Without a bus, or after losing it, the monitor connects again after `retry_first`,
  // doubling the wait up to `retry_max`; the wait starts over once the bus answers.
  std::chrono::milliseconds retry_first{500};
  std::chrono::milliseconds retry_max{30000};
  // One line per event worth knowing (no bus, the bus lost and back, no logind, a lock lost).
  std::function<void(const std::string&)> log;
};

// systemd-logind on the system bus: PrepareForSleep(true/false) of
// org.freedesktop.login1.Manager, with a delay inhibitor lock held while awake so that the
// machine waits until the tunnel is ready to sleep. Without a bus, or when the bus goes
// away, it logs that once and keeps connecting again with back-off; without logind it waits
// for logind to take its name.
std::unique_ptr<SleepMonitor> make_logind_sleep_monitor(LogindSleepOptions options);

}  // namespace tavo::platform
