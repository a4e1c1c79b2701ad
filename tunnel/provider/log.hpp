// The provider's log: every provider line goes to "notify.log" in the shared container,
// the engine's forwarded lines to "library.log" while the tunnel runs. Every message is
// redacted first; lines read "<version> | <yyyy-MM-dd HH:mm:ss.SSS zzz>: |VPN| <message>\n"
// ("Library" lines are written as handed in, without a line end of their own).
//
// notify.log is opened, appended and closed for each line, its size checked before every
// append; library.log keeps one descriptor open and its size in memory. A file past
// 5,242,880 bytes is cut to the last 2,621,440 bytes from a line boundary, replaced
// atomically. Files are 0640 (group "tavo"), reached through the container's descriptor
// without following links. The writer's own failures go to standard error (the journal
// under systemd), never to the files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/container/container.hpp"

namespace tavo::tunnel {

inline constexpr std::uint64_t kLogTrimThreshold = 5'242'880;
inline constexpr std::uint64_t kLogTrimKeep = 2'621'440;

class ProviderLog {
 public:
  ProviderLog(platform::AppGroup* group, std::string app_version);
  virtual ~ProviderLog();

  // writeNotifyMessageToAppGroup
  virtual void notify(std::string_view message);
  // writeNotifyCallbackLogMessageToAppGroup: an engine line, written as handed in.
  virtual void library(std::string_view text);
  void prepare_library_log();  // prepareLibraryLogFile
  void close_library_log();    // closeLogFileState
  // clearLogFiles: empties both files; an open library log continues on the emptied file.
  void clear_logs();
  // The whole of "notify.log" or "library.log" under its lock; empty when unreadable.
  std::vector<std::uint8_t> read_log(const std::string& name);
  // Every redacted message also goes to this observer (tests, the daemon's stderr).
  void set_observer(std::function<void(std::string_view)> observer);

  const std::string& app_version() const { return version_; }
  // Cuts `name` in the container when it is past the limit; the new size when it did.
  std::optional<std::uint64_t> trim(const char* name, const char* tag);

 private:
  std::string format_line(std::string_view redacted, const char* source);
  void append_line(const std::string& line, const char* name, const char* tag);
  bool open_library_state(const char* tag);
  void close_library_state();
  bool append_fallback(const std::string& line, const char* name, const char* tag);
  int container(const char* tag);

  platform::AppGroup* group_;
  std::string version_;
  std::optional<gid_t> gid_;
  std::mutex date_mu_;
  struct DateFormat;
  std::unique_ptr<DateFormat> date_format_;  // made on first use
  std::mutex notify_mu_;
  std::mutex library_mu_;
  bool library_enabled_ = false;
  int library_fd_ = -1;
  std::uint64_t library_size_ = 0;
  std::mutex observer_mu_;
  std::function<void(std::string_view)> observer_;
};

}  // namespace tavo::tunnel
