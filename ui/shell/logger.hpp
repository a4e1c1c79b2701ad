#pragma once
// Process-wide application logger: four levels, a threshold and synchronous listeners.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::ui {

struct AppLogLevel {
  const char* name;  // exactly four characters
  int value;
  friend bool operator==(const AppLogLevel& a, const AppLogLevel& b) { return a.value == b.value; }
};
inline constexpr AppLogLevel kLevelDebug{"DEBG", 500};
inline constexpr AppLogLevel kLevelInfo{"INFO", 800};
inline constexpr AppLogLevel kLevelWarn{"WARN", 900};
inline constexpr AppLogLevel kLevelError{"ERRO", 1000};

struct AppLogRecord {
  AppLogLevel level;
  std::string message;
  std::string loggerName;  // always empty: one unnamed root logger
  std::chrono::system_clock::time_point time;
  std::string error;       // empty when the caller gave none
  bool hasError = false;
  std::string stackTrace;
};

using LogListener = std::function<void(const AppLogRecord&)>;
using LineSink = std::function<void(std::string_view)>;

class AppLogger {
 public:
  void log(const AppLogLevel& level, std::string_view message, const std::string* error,
           std::string_view stack) noexcept;
  void setThreshold(int value) { threshold_ = value; }
  int threshold() const { return threshold_; }
  void addListener(LogListener l) { listeners_.push_back(std::move(l)); }
  void resetForTests();

 private:
  int threshold_ = kLevelInfo.value;
  std::vector<LogListener> listeners_;
};

AppLogger& appLogger();

void logDebug(std::string_view message) noexcept;
void logInfo(std::string_view message) noexcept;
void logWarn(std::string_view message) noexcept;
void logWarn(std::string_view message, std::string_view error, std::string_view stack = {}) noexcept;
void logError(std::string_view message) noexcept;
void logError(std::string_view message, std::string_view error, std::string_view stack = {}) noexcept;

// Sets the threshold to WARN and installs printLogRecord as the only listener.
void setupLogging();

// Formats a local time of day as HH:MM:SS.mmm (12 characters).
std::string formatLogTime(std::chrono::system_clock::time_point t);
// The console lines of one record (the message's own line breaks give several lines).
std::vector<std::string> formatLogRecord(const AppLogRecord& record);
void printLogRecord(const AppLogRecord& record);
// Where printLogRecord writes; standard output unless replaced (tests).
void setLogLineSink(LineSink sink);

}  // namespace tavo::ui
