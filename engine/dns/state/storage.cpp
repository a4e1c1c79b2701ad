#include "engine/dns/state/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace corvel::dns {

std::optional<Bytes> StorageHandle::load() const {
  if (path_.empty()) return std::nullopt;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  Bytes out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

void StorageHandle::save(const Bytes& bytes) const {
  namespace fs = std::filesystem;
  fs::path p(path_);
  std::error_code ec;
  if (p.has_parent_path()) {
    fs::create_directories(p.parent_path(), ec);
    if (ec) {
      log(LogLevel::Warn, target::kStorage, "storage: create dir for " + path_ + " failed: " + ec.message());
      return;
    }
  }
  std::string tmp = path_ + ".tmp" + std::to_string(::getpid());
  auto fail = [&](int err) {
    log(LogLevel::Error, target::kStorage, "storage: write " + path_ + " failed: " + std::strerror(err));
    ::unlink(tmp.c_str());
  };
  // The state files are private (0600). A stale or planted entry at the
  // temporary name goes first and the file is created afresh (O_EXCL), so no
  // existing file or link target is ever written.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(errno);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errno);
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(e);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail(e);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return fail(errno);
}

}  // namespace corvel::dns
