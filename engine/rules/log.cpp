/*
 * Gates each log line by a maximum level, the presence of a sink and an optional filter, then
 * hands it to the sink; the settings are process-wide atomics, so callers need no lock of their
 * own.
 */
#include "engine/rules/log.hpp"

#include <atomic>
#include <memory>

namespace corvel::rules {
namespace {
std::atomic<std::shared_ptr<const LogSink>>& sink_cell() {
  static std::atomic<std::shared_ptr<const LogSink>> cell;
  return cell;
}
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(LogLevel::Debug)};
std::atomic<bool> g_has_sink{false};
std::atomic<bool (*)(LogLevel)> g_filter{nullptr};
}  // namespace

void set_log_sink(LogSink sink) {
  const bool has = static_cast<bool>(sink);
  sink_cell().store(has ? std::make_shared<const LogSink>(std::move(sink)) : nullptr);
  g_has_sink.store(has);
}

void set_log_filter(bool (*enabled)(LogLevel)) { g_filter.store(enabled); }

void set_max_log_level(LogLevel level) { g_max_level.store(static_cast<std::uint8_t>(level)); }

bool log_enabled(LogLevel level) {
  if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_relaxed) ||
      !g_has_sink.load(std::memory_order_relaxed))
    return false;
  auto filter = g_filter.load(std::memory_order_relaxed);
  return !filter || filter(level);
}

void log(LogLevel level, std::string_view target, std::string_view text) {
  if (!log_enabled(level)) return;
  // The loaded pointer keeps this sink alive through the call even if set_log_sink swaps it
  // meanwhile; the null test covers a sink cleared after log_enabled passed.
  auto s = sink_cell().load();
  if (s) (*s)(level, target, text);
}

}  // namespace corvel::rules
