// The engine's process-wide logger.
//
// Two outputs only:
//   * forwarding: every ERROR and WARN record goes to the notify target that the
//     running engine installed (kind "log", text "LEVEL message\n");
//   * capture: inside a console command's task, every record (up to the maximum
//     level) is formatted as a full line and handed to that command's sink.
// Anything else goes nowhere and costs only the enabled() check.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/infra/base/hook.hpp"
#include "lib/async/task_local.hpp"
#include "lib/log/log.hpp"

namespace corvel::log {

using Level = tavo::log::Level;
using tavo::log::level_name;

// The process's maximum level; Off until the engine logger is installed.
void set_max_level(Level level);
Level max_level();

struct Record {
  Level level = Level::Info;
  std::string_view target;  // the module path
  std::string_view file;    // empty when unknown
  std::uint32_t line = 0;   // 0 when unknown
  std::string_view message;
};

// Where forwarded lines go: the running engine's notify sink.
struct NotifyTarget {
  corvel::infra::Hook<void(std::string_view kind, std::string_view message)> notify;
};
void set_forwarding(std::shared_ptr<const NotifyTarget> target);  // null switches it off
std::shared_ptr<const NotifyTarget> forwarding();

// A console command's line consumer. Shared between the task slot and the
// command that installed it; disarm() guarantees no later delivery.
class CaptureSink {
 public:
  explicit CaptureSink(std::function<void(std::string_view line)> consumer)
      : consumer_(std::move(consumer)) {}
  // Calls the consumer under the sink's lock; false once disarmed.
  bool write_line(std::string_view line);
  void disarm();

 private:
  std::mutex mu_;
  std::function<void(std::string_view)> consumer_;
};

// The task-scoped capture slot (LogCapture).
tavo::async::TaskLocal<std::shared_ptr<CaptureSink>>& log_capture();
bool capture_active();

// ERROR and WARN always; INFO and below only inside a capturing task (or
// while a record observer is installed) and never above the maximum level.
bool enabled(Level level);

// Diagnostics hook: sees every record that passes enabled(). Used by tests.
void set_record_observer(std::function<void(const Record&)> observer);
void log_record(const Record& record);

// Makes this logger the backend of the one logging facade (lib/log), so the
// records of the rules, DNS and infrastructure code come here.
void install_as_log_backend();

// The full line: "<date> <time> +00:00:00 LEVEL [target] message (file:line)".
std::string format_line(const Record& record, std::chrono::system_clock::time_point now);
std::string format_timestamp(std::chrono::system_clock::time_point now);

// Durations written with their largest fitting unit and the fraction without
// trailing zeros: 875ns, 1.5µs, 812.4ms, 5s.
std::string format_duration(std::chrono::nanoseconds d);

template <class... Args>
void write(Level level, std::string_view target, const char* file, std::uint32_t line,
           fmt::format_string<Args...> f, Args&&... args) {
  if (!::corvel::log::enabled(level)) return;
  std::string msg = fmt::format(f, std::forward<Args>(args)...);
  log_record(Record{level, target, file ? std::string_view(file) : std::string_view(), line, msg});
}

// A named stopwatch: "start <name>" when started, "<name> cost <t>" when dropped,
// both at WARN under corvel_infra::timer_watch.
class TimerWatch {
 public:
  explicit TimerWatch(std::string_view name);
  ~TimerWatch();
  TimerWatch(const TimerWatch&) = delete;
  TimerWatch& operator=(const TimerWatch&) = delete;

 private:
  std::string_view name_;
  std::chrono::steady_clock::time_point start_;
};

// The cost text of a timer for an elapsed time.
std::string timer_cost_text(std::string_view name, std::chrono::nanoseconds elapsed);

}  // namespace corvel::log

#define CORVEL_LOG(level, target, ...) ::corvel::log::write(level, target, __FILE__, __LINE__, __VA_ARGS__)
#define CORVEL_ERROR(target, ...) CORVEL_LOG(::corvel::log::Level::Error, target, __VA_ARGS__)
#define CORVEL_WARN(target, ...) CORVEL_LOG(::corvel::log::Level::Warn, target, __VA_ARGS__)
#define CORVEL_INFO(target, ...) CORVEL_LOG(::corvel::log::Level::Info, target, __VA_ARGS__)
#define CORVEL_DEBUG(target, ...) CORVEL_LOG(::corvel::log::Level::Debug, target, __VA_ARGS__)
