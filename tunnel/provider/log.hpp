// The provider's log: every provider line goes to "notify.log" in the shared container,
// the engine's forwarded lines to "library.log" while the tunnel runs. Lines read
// "<version> | <time>: |VPN| <message>\n". Files are 0640, opened through the container's
// descriptor without following links.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/container/container.hpp"

namespace tavo::tunnel {

class ProviderLog {
 public:
  ProviderLog(platform::AppGroup* group, std::string app_version);
  virtual ~ProviderLog() = default;

  // writeNotifyMessageToAppGroup
  virtual void notify(std::string_view message);
  // writeNotifyCallbackLogMessageToAppGroup: an engine line, written as handed in.
  virtual void library(std::string_view text);
  void prepare_library_log();  // prepareLibraryLogFile
  void close_library_log();    // closeLogFileState
  // clearLogFiles: empties both files.
  void clear_logs();
  // Every line also goes to this observer (tests, the daemon's stderr).
  void set_observer(std::function<void(std::string_view)> observer);

  const std::string& app_version() const { return version_; }

 private:
  void append(const char* file, const std::string& line);
  platform::AppGroup* group_;
  std::string version_;
  std::mutex notify_mu_;
  std::mutex library_mu_;
  bool library_enabled_ = false;
  std::mutex observer_mu_;
  std::function<void(std::string_view)> observer_;
};

}  // namespace tavo::tunnel
