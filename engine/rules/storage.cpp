#include "engine/rules/storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/rules/log.hpp"

namespace corvel::rules {
namespace {
constexpr std::string_view kStorageTarget = "corvel_infra::storage";

bool make_dirs(const std::filesystem::path& dir, std::string& error) {
  if (dir.empty()) return true;
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  if (!make_dirs(dir.parent_path(), error)) return false;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
}  // namespace

std::optional<std::string> PosixFileStore::load(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool PosixFileStore::save(const std::string& path, std::string_view bytes) {
  const std::filesystem::path p(path);
  std::string error;
  if (!make_dirs(p.parent_path(), error)) {
    log(LogLevel::Warn, kStorageTarget, "storage: create dir for " + path + " failed: " + error);
    return false;
  }
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0;
  if (ok) {
    ::fchmod(fd, 0600);
    ok = write_all(fd, bytes) && ::fsync(fd) == 0;
    if (!ok) error = std::strerror(errno);
    if (::close(fd) != 0 && ok) {
      ok = false;
      error = std::strerror(errno);
    }
  } else {
    error = std::strerror(errno);
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = std::strerror(errno);
  }
  if (!ok) {
    log(LogLevel::Error, kStorageTarget, "storage: write " + path + " failed: " + error);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool PosixFileStore::remove(const std::string& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

DataFile data_file_path(std::shared_ptr<FileStore> store, const std::string& dir, std::string_view name) {
  return DataFile{std::move(store), (std::filesystem::path(dir) / std::string(name)).string()};
}

}  // namespace corvel::rules
