/*
 * Redacts, stamps and appends log lines to two files in the shared container, and keeps those
 * files from growing without bound. notify opens its file anew for each message, while library
 * keeps a descriptor and a running size between lines; both fall back to plain system calls when a
 * write fails. Files above a threshold are cut to their newest part by trim. notify_mu_ and
 * library_mu_ guard one file each, and the private helpers expect the caller to hold the matching
 * one.
 */
#include "tunnel/provider/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/smpdtfmt.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/container/files.hpp"
#include "tunnel/provider/crash.hpp"
#include "tunnel/provider/redact.hpp"

namespace tavo::tunnel {

namespace {

// The system log of the writer's own failures: standard error, which systemd sends to the
// journal. Never the log files themselves.
void system_log(const char* format, const char* tag, const char* arg = "") {
  // The caller's format may use one or two %s: printf ignores surplus arguments, so `arg` can stay
  // unused.
  std::fprintf(stderr, "com.tavo.ios.net PacketTunnelProvider: ");
  std::fprintf(stderr, format, tag, arg);
  std::fputc('\n', stderr);
}

// Continues after short writes and interruptions. A write of 0 bytes counts as failure and may
// leave errno at 0, and a failure can leave part of the data in the file.
bool write_all(int fd, const char* data, std::size_t size) {
  std::size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The time stamp of a line. The format's output changes with the second only, but for its
// milliseconds: the text of the current second is made once, and each line writes its
// milliseconds into it (when the format wrote them as three ASCII digits; otherwise every
// line is formatted whole).
struct ProviderLog::DateFormat {
  std::unique_ptr<icu::SimpleDateFormat> format;
  double second = -1;        // the second `text` was made for (ms since the epoch, whole seconds)
  std::string text;          // the format's output for that second, in UTF-8
  std::size_t millis = std::string::npos;  // where its three millisecond digits start in `text`

  // Example: at 5047 ms `sec` is 5000, the cached text ends its seconds in .000, and the remainder
  // 47 is written over it as 0, 4, 7.
  void append_now(std::string& out) {
    const UDate now = icu::Calendar::getNow();
    const double sec = std::floor(now / 1000.0) * 1000.0;
    if (sec != second) {
      icu::UnicodeString date;
      icu::FieldPosition pos(UDAT_FRACTIONAL_SECOND_FIELD);
      format->format(sec, date, pos);
      text.clear();
      date.toUTF8String(text);
      second = sec;
      millis = std::string::npos;
      if (pos.getEndIndex() - pos.getBeginIndex() == 3) {
        // UTF-16 positions: the same in the UTF-8 text when everything before is ASCII.
        icu::UnicodeString head(date, 0, pos.getEndIndex());
        bool ascii = true;
        for (int32_t i = 0; i < head.length() && ascii; ++i) ascii = head.charAt(i) < 0x80;
        const auto at = static_cast<std::size_t>(pos.getBeginIndex());
        // The whole second was formatted, so the digits must read 000; anything else means the
        // position cannot be trusted and turns the shortcut off for this second. With plain ASCII
        // digits the position is 20, the length of "yyyy-MM-dd HH:mm:ss.".
        if (ascii && text.compare(at, 3, "000") == 0) millis = at;
      }
    }
    if (millis == std::string::npos) {
      icu::UnicodeString date;
      format->format(now, date);
      date.toUTF8String(out);
      return;
    }
    const auto ms = static_cast<int>(now - sec);
    // `out` already holds the version prefix, so the digits' position is shifted by its length.
    const std::size_t at = out.size() + millis;
    out += text;
    out[at] = static_cast<char>('0' + ms / 100);
    out[at + 1] = static_cast<char>('0' + ms / 10 % 10);
    out[at + 2] = static_cast<char>('0' + ms % 10);
  }
};

ProviderLog::ProviderLog(platform::AppGroup* group, std::string app_version)
    : group_(group), version_(std::move(app_version)), gid_(platform::group_id(platform::kContainerGroup)) {}

// Takes no lock: no other thread may still be using the object.
ProviderLog::~ProviderLog() { close_library_state(); }

void ProviderLog::set_observer(std::function<void(std::string_view)> observer) {
  std::lock_guard lk(observer_mu_);
  observer_ = std::move(observer);
}

// Reports a missing container on each call. The descriptor belongs to the group and is not closed
// by the callers here.
int ProviderLog::container(const char* tag) {
  int dir = group_ ? group_->container_fd() : -1;
  if (dir < 0) system_log("[%s] Failed to access App Group container URL", tag);
  return dir;
}

// Builds "version | time: |source| text" and expects text that is already redacted.
std::string ProviderLog::format_line(std::string_view redacted, const char* source) {
  std::string line = version_;
  line.reserve(version_.size() + redacted.size() + 48);
  line += " | ";
  {
    // Both logs share the formatter and its cached second, and they hold different file locks, so
    // this needs its own.
    std::lock_guard lk(date_mu_);
    if (!date_format_) {
      date_format_ = std::make_unique<DateFormat>();
      UErrorCode st = U_ZERO_ERROR;
      date_format_->format =
          std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString("yyyy-MM-dd HH:mm:ss.SSS zzz"), st);
      // The empty holder stays in place, so a failed format is not built again and later lines go
      // out without a time.
      if (U_FAILURE(st)) date_format_->format.reset();
    }
    if (date_format_->format) date_format_->append_now(line);
  }
  line += ": |";
  line += source;
  line += "| ";
  line.append(redacted);
  return line;
}

void ProviderLog::notify(std::string_view message) {
  std::string redacted = redact::redactForLog(message);
  {
    std::lock_guard lk(observer_mu_);
    // Runs under observer_mu_, so once set_observer returns on another thread, the former observer
    // is no longer being called. It receives the redacted text without the prefix, before the file
    // is touched.
    if (observer_) observer_(redacted);
  }
  std::string line = format_line(redacted, "VPN") + "\n";
  std::lock_guard lk(notify_mu_);
  append_line(line, "notify.log", "writeNotifyMessageToAppGroup");
}

// The line is formatted before the lock is taken, and no line feed is added, unlike in notify.
void ProviderLog::library(std::string_view text) {
  std::string line = format_line(redact::redactForLog(text), "Library");
  std::lock_guard lk(library_mu_);
  // After close_library_log late lines are dropped here; otherwise they would open the file again.
  if (!library_enabled_) return;
  const char* tag = "writeNotifyCallbackLogMessageToAppGroup";
  if (library_fd_ < 0) open_library_state(tag);
  if (library_fd_ < 0) {
    // The line itself goes through the fallback; the reopening serves the lines after it.
    if (append_fallback(line, "library.log", tag)) open_library_state(tag);
    return;
  }
  if (library_size_ > kLogTrimThreshold) {
    // trim puts a new file under the name, so the old descriptor must be closed first or later
    // lines would go to the replaced file.
    close_library_state();
    trim("library.log", tag);
    if (!open_library_state(tag)) return;
  }
  off_t end = ::lseek(library_fd_, 0, SEEK_END);
  if (end >= 0 && write_all(library_fd_, line.data(), line.size())) {
    // Counted from the file's real end rather than the previous total, so bytes appended by others
    // are included: an end of 900 and a line of 100 give 1000.
    library_size_ = static_cast<std::uint64_t>(end) + line.size();
    return;
  }
  system_log("[%s] Failed to write log file: %s", tag, std::strerror(errno));
  close_library_state();
  if (append_fallback(line, "library.log", tag)) open_library_state(tag);
}

void ProviderLog::append_line(const std::string& line, const char* name, const char* tag) {
  int dir = container(tag);
  if (dir < 0) return;
  // Trimmed before the append, so the file may exceed the threshold by the latest line until the
  // next call.
  trim(name, tag);
  int fd = platform::open_append_at(dir, name, 0640, gid_);
  if (fd < 0) {
    system_log("[%s] Failed to create log file: %s", tag, name);
    return;
  }
  bool ok = write_all(fd, line.data(), line.size());
  ::close(fd);
  if (!ok) {
    system_log("[%s] Failed to write log file: %s", tag, std::strerror(errno));
    append_fallback(line, name, tag);
  }
}

bool ProviderLog::append_fallback(const std::string& line, const char* name, const char* tag) {
  if (line.empty()) return true;
  int dir = container(tag);
  if (dir < 0) return false;
  // Plain system calls, still through the container's descriptor, never through a link,
  // and never readable by others.
  int fd = ::openat(dir, name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd >= 0 && !platform::regular_with_one_name(fd)) {
    ::close(fd);
    fd = -1;
    // The refusal is not a failed system call, so errno is set for the message below.
    errno = EINVAL;
  }
  if (fd < 0) {
    system_log("[%s] POSIX append fallback open failed: %s", tag, std::strerror(errno));
    return false;
  }
  bool ok = write_all(fd, line.data(), line.size());
  if (!ok) system_log("[%s] POSIX append fallback write failed: %s", tag, std::strerror(errno ? errno : EIO));
  ::close(fd);
  return ok;
}

// Call with library_fd_ negative: the member is overwritten, and a descriptor still in it would
// leak.
bool ProviderLog::open_library_state(const char* tag) {
  int dir = container(tag);
  if (dir < 0) return false;
  int fd = platform::open_append_at(dir, "library.log", 0640, gid_);
  if (fd < 0) {
    system_log("[%s] Failed to open log file: %s", tag, std::strerror(errno ? errno : EINVAL));
    return false;
  }
  struct stat st{};
  // If the size cannot be read, counting starts at 0 and the next successful write corrects it.
  library_size_ = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  library_fd_ = fd;
  return true;
}

void ProviderLog::close_library_state() {
  if (library_fd_ >= 0) ::close(library_fd_);
  library_fd_ = -1;
  library_size_ = 0;
}

// Returns the number of bytes kept, or nothing when the file was left as it was. The caller's lock
// keeps this object's other lines from landing between the read and the replacement.
std::optional<std::uint64_t> ProviderLog::trim(const char* name, const char* tag) {
  int dir = group_ ? group_->container_fd() : -1;
  if (dir < 0) return std::nullopt;
  int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (!platform::regular_with_one_name(fd) || ::fstat(fd, &st) != 0 ||
      static_cast<std::uint64_t>(st.st_size) <= kLogTrimThreshold) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::uint8_t> tail(kLogTrimKeep);
  // Stays non-negative as long as kLogTrimKeep does not exceed kLogTrimThreshold, because smaller
  // files have already returned.
  const off_t from = st.st_size - static_cast<off_t>(kLogTrimKeep);
  std::size_t got = 0;
  while (got < tail.size()) {
    ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The file shrank or could not be read; it is left untouched rather than replaced by a partial
  // tail.
  if (got != tail.size()) {
    system_log("[%s] Failed to trim log file: %s", tag, "short read");
    return std::nullopt;
  }
  std::size_t start = 0;
  // The tail usually begins inside a line, so that remnant goes: "lf\nnext\n" gives start 3 and
  // keeps "next\n". Without a line feed the whole tail is kept.
  for (std::size_t i = 0; i < tail.size(); ++i)
    if (tail[i] == '\n') {
      start = i + 1;
      break;
    }
  std::span<const std::uint8_t> kept(tail.data() + start, tail.size() - start);
  if (!platform::write_file_at(dir, name, kept, 0640, gid_)) {
    system_log("[%s] Failed to trim log file: %s", tag, std::strerror(errno ? errno : EIO));
    return std::nullopt;
  }
  // The crash log's descriptor still points at the old, now unlinked file.
  if (std::strcmp(name, "notify.log") == 0) crash::reopen();
  return kept.size();
}

void ProviderLog::prepare_library_log() {
  std::lock_guard lk(library_mu_);
  library_enabled_ = true;
  // A failed opening is not final, since library tries again with its next line.
  if (library_fd_ < 0) open_library_state("prepareLibraryLogFile");
}

void ProviderLog::close_library_log() {
  std::lock_guard lk(library_mu_);
  library_enabled_ = false;
  close_library_state();
}

void ProviderLog::clear_logs() {
  // The one place that holds both file locks; code that needs both must take them in this order.
  std::lock_guard a(notify_mu_);
  std::lock_guard b(library_mu_);
  bool had_state = library_fd_ >= 0;
  close_library_state();
  int dir = group_ ? group_->container_fd() : -1;
  if (dir >= 0) {
    // Truncation keeps the same file under the name, so the crash log's descriptor stays valid
    // without a reopen.
    for (const char* f : {"notify.log", "library.log"}) {
      // Emptied only once known to be a file of this one name: O_TRUNC would empty
      // whatever a second name stands for before it could be looked at.
      int fd = ::openat(dir, f, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd >= 0 && platform::regular_with_one_name(fd)) (void)!::ftruncate(fd, 0);
      if (fd >= 0) ::close(fd);
    }
  }
  // Reopened only if it was open before, which also renews the stored size.
  if (had_state && library_fd_ < 0) open_library_state("clearLogFiles");
}

std::vector<std::uint8_t> ProviderLog::read_log(const std::string& name) {
  // Waits for a write or trim in progress. Names other than library.log use the notify lock, and a
  // file that cannot be read gives the same empty result as an empty one.
  std::unique_lock<std::mutex> lk(name == "library.log" ? library_mu_ : notify_mu_);
  int dir = group_ ? group_->container_fd() : -1;
  if (dir < 0) return {};
  return platform::read_file_at(dir, name).value_or(std::vector<std::uint8_t>{});
}

}  // namespace tavo::tunnel
