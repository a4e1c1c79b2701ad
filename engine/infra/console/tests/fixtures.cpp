/*
 * Collects log records and command replies for the console tests. The log backend calls a plain
 * function, so records go to file-level storage under a mutex, and every LogCapture shares it.
 * Keep one capture alive at a time: creating a second empties the list, and destroying either
 * removes the backend.
 */
#include "fixtures.hpp"

#include "engine/infra/console/dispatcher.hpp"

namespace corvel::infra::console::testing {

namespace {
std::mutex g_mu;
std::vector<std::string> g_lines;
const char* level_text(LogLevel l) {
  switch (l) {
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Info:
      return "INFO";
    default:
      return "DEBUG";
  }
}
void sink(LogLevel level, std::string_view target, std::string_view msg) {
  std::lock_guard l(g_mu);
  g_lines.push_back(std::string(level_text(level)) + " " + std::string(target) + " | " + std::string(msg));
}
}  // namespace

LogCapture::LogCapture() {
  clear();
  tavo::log::set_backend(
      std::make_shared<tavo::log::Backend>(tavo::log::Backend{LogLevel::Trace, nullptr, sink}));
}
LogCapture::~LogCapture() {
  tavo::log::set_backend(nullptr);
}
std::vector<std::string> LogCapture::lines() const {
  std::lock_guard l(g_mu);
  return g_lines;
}
void LogCapture::clear() {
  std::lock_guard l(g_mu);
  g_lines.clear();
}

// Returns only the printed lines; call run_console_line directly to check its result flag.
std::vector<std::string> run(ConsoleEngine& engine, const std::string& line) {
  LinesOutput out;
  run_console_line(engine, line, out);
  return out.lines;
}

}  // namespace corvel::infra::console::testing
