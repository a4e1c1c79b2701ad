#include "tunnel/provider/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "platform/container/files.hpp"

namespace tavo::tunnel {

namespace {
std::string now_text() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char out[96];
  std::snprintf(out, sizeof out, "%s.%03d %s", buf, ms, tm.tm_zone ? tm.tm_zone : "UTC");
  return out;
}
}  // namespace

ProviderLog::ProviderLog(platform::AppGroup* group, std::string app_version)
    : group_(group), version_(std::move(app_version)) {}

void ProviderLog::set_observer(std::function<void(std::string_view)> observer) {
  std::lock_guard lk(observer_mu_);
  observer_ = std::move(observer);
}

void ProviderLog::append(const char* file, const std::string& line) {
  if (!group_) return;
  int dir = group_->container_fd();
  if (dir < 0) return;
  int fd = platform::open_append_at(dir, file, 0640, platform::group_id(platform::kContainerGroup));
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void ProviderLog::notify(std::string_view message) {
  {
    std::lock_guard lk(observer_mu_);
    if (observer_) observer_(message);
  }
  std::string line = version_ + " | " + now_text() + ": |VPN| " + std::string(message) + "\n";
  std::lock_guard lk(notify_mu_);
  append("notify.log", line);
}

void ProviderLog::library(std::string_view text) {
  std::string line = version_ + " | " + now_text() + ": |Library| " + std::string(text);
  std::lock_guard lk(library_mu_);
  if (library_enabled_) append("library.log", line);
}

void ProviderLog::prepare_library_log() {
  std::lock_guard lk(library_mu_);
  library_enabled_ = true;
}

void ProviderLog::close_library_log() {
  std::lock_guard lk(library_mu_);
  library_enabled_ = false;
}

void ProviderLog::clear_logs() {
  std::lock_guard a(notify_mu_);
  std::lock_guard b(library_mu_);
  if (!group_) return;
  int dir = group_->container_fd();
  if (dir < 0) return;
  for (const char* f : {"notify.log", "library.log"}) {
    int fd = ::openat(dir, f, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace tavo::tunnel
