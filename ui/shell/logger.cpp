/*
 * Turns log calls into records and passes them synchronously to the listeners of one process-wide
 * logger. The free functions forward to that logger, which drops whatever is below its threshold.
 * After setupLogging the console printer is the listener: it splits a record into lines and writes
 * them to a replaceable sink or standard output. Until a listener is added, records go nowhere.
 */
#include "ui/shell/logger.hpp"

#include <cstdio>
#include <ctime>

namespace tavo::ui {

namespace {
LineSink& lineSink() {
  static LineSink sink;
  return sink;
}
}  // namespace

AppLogger& appLogger() {
  static AppLogger logger;
  return logger;
}

void AppLogger::log(const AppLogLevel& level, std::string_view message, const std::string* error,
                    std::string_view stack) noexcept {
  // A level equal to the threshold passes: at 900, WARN (900) is kept and INFO (800) stops here,
  // before any string is copied.
  if (level.value < threshold_) return;
  try {
    if (listeners_.empty()) return;
    AppLogRecord rec{level, std::string(message), std::string(), std::chrono::system_clock::now(),
                     error ? *error : std::string(), error != nullptr, std::string(stack)};
    for (auto& l : listeners_) l(rec);
  } catch (...) {
    // The logger never fails its caller.
  }
}

void AppLogger::resetForTests() {
  threshold_ = kLevelInfo.value;
  listeners_.clear();
}

void logDebug(std::string_view m) noexcept { appLogger().log(kLevelDebug, m, nullptr, {}); }
void logInfo(std::string_view m) noexcept { appLogger().log(kLevelInfo, m, nullptr, {}); }
void logWarn(std::string_view m) noexcept { appLogger().log(kLevelWarn, m, nullptr, {}); }
void logWarn(std::string_view m, std::string_view e, std::string_view s) noexcept {
  try {
    // The copy can throw, so it sits inside the try of this noexcept function. Its non-null
    // address sets hasError even when the text is empty.
    std::string err(e);
    appLogger().log(kLevelWarn, m, &err, s);
  } catch (...) {
  }
}
void logError(std::string_view m) noexcept { appLogger().log(kLevelError, m, nullptr, {}); }
void logError(std::string_view m, std::string_view e, std::string_view s) noexcept {
  try {
    std::string err(e);
    appLogger().log(kLevelError, m, &err, s);
  } catch (...) {
  }
}

void setupLogging() {
  auto& l = appLogger();
  // Clearing first keeps a repeated call from printing every record twice.
  l.resetForTests();
  l.setThreshold(kLevelWarn.value);
  l.addListener(&printLogRecord);
}

std::string formatLogTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  const std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms < 0 ? ms + 1000 : ms));
  return buf;
}

std::vector<std::string> formatLogRecord(const AppLogRecord& r) {
  std::vector<std::string> lines;
  std::string first = "[" + formatLogTime(r.time) + " " + r.level.name + " " + r.loggerName + "] ";
  std::string_view msg = r.message;
  bool head = true;
  while (true) {
    const auto nl = msg.find('\n');
    // "a\nb" gives the prefixed "a", then a bare "b"; an empty message still gives one prefixed
    // line.
    std::string part(msg.substr(0, nl));
    lines.push_back(head ? first + part : part);
    head = false;
    if (nl == std::string_view::npos) break;
    msg.remove_prefix(nl + 1);
  }
  if (r.hasError) lines.push_back("  Error: " + r.error);
  return lines;
}

void printLogRecord(const AppLogRecord& r) {
  for (const auto& line : formatLogRecord(r)) {
    if (lineSink()) {
      lineSink()(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
    }
  }
  if (!lineSink()) std::fflush(stdout);
}

// Passing an empty sink restores standard output.
void setLogLineSink(LineSink sink) { lineSink() = std::move(sink); }

}  // namespace tavo::ui
