// Sleep and resume of the machine, told to whoever holds the tunnel: `sleep` before the
// machine sleeps (its completion says the tunnel is ready for it), `wake` after resume.
// These are the provider's own sleep and wake calls.
#pragma once

#include <functional>
#include <memory>
#include <string>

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

// The system bus address: DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
std::string system_bus_address();

struct LogindSleepOptions {
  std::string bus_address = system_bus_address();
  // Shown by `systemd-inhibit --list` for the delay lock.
  std::string who = "Tavo tunnel";
  std::string why = "Pausing the tunnel before sleep";
  // One line per event worth knowing (no bus, no logind, a lock lost).
  std::function<void(const std::string&)> log;
};

// systemd-logind on the system bus: PrepareForSleep(true/false) of
// org.freedesktop.login1.Manager, with a delay inhibitor lock held while awake so that the
// machine waits until the tunnel is ready to sleep. Without a bus or logind it logs that
// once and does nothing more.
std::unique_ptr<SleepMonitor> make_logind_sleep_monitor(LogindSleepOptions options);

}  // namespace tavo::platform
