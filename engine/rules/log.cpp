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
}  // namespace

void set_log_sink(LogSink sink) {
  sink_cell().store(sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr);
}

void set_max_log_level(LogLevel level) { g_max_level.store(static_cast<std::uint8_t>(level)); }

bool log_enabled(LogLevel level) {
  return static_cast<std::uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed) && sink_cell().load() != nullptr;
}

void log(LogLevel level, std::string_view target, std::string_view text) {
  if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) return;
  auto s = sink_cell().load();
  if (s) (*s)(level, target, text);
}

}  // namespace corvel::rules
