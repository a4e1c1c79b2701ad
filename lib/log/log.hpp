// The one logging facade of the system's libraries and engine parts: one level
// enum, one process-wide backend that the host installs (the engine installs
// its logger), and a per-thread capture for console commands. Until a backend
// is installed, ERROR and WARN records go to stderr and the rest nowhere.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace tavo::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);

struct Backend {
  // Records above this level are never formed.
  Level max = Level::Trace;
  // The backend's own test of whether a record of a level would be written
  // anywhere (none: every level up to `max`). Asked on every log call, so it
  // is a plain function.
  bool (*filter)(Level) = nullptr;
  std::function<void(Level, std::string_view target, std::string_view message)> write;
};
// Null restores the default.
void set_backend(std::shared_ptr<const Backend> backend);
std::shared_ptr<const Backend> backend();

bool enabled(Level level);
void write(Level level, std::string_view target, std::string_view message);

// While alive, every record written on this thread is also handed to `capture`
// (before the backend). A console command runs inside one so that the lines of
// what it calls reach its output.
using CaptureFn = std::function<void(Level level, std::string_view target, std::string_view message)>;
class ScopedCapture {
 public:
  explicit ScopedCapture(CaptureFn capture);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

 private:
  CaptureFn capture_;
  const CaptureFn* previous_;
};

// The capture of this thread (null outside any ScopedCapture).
const CaptureFn* current_capture();

// Installs a backend that writes every record up to `max` to `write` for the
// life of this object, then puts the previous one back (tests, tools).
class ScopedBackend {
 public:
  explicit ScopedBackend(std::function<void(Level, std::string_view, std::string_view)> write,
                         Level max = Level::Trace);
  ~ScopedBackend();
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;

 private:
  std::shared_ptr<const Backend> previous_;
};

}  // namespace tavo::log
