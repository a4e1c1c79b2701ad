#include "engine/infra/base/file_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/infra/base/log.hpp"

namespace corvel::infra {

namespace {
constexpr const char* kTarget = "corvel_infra::storage";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes everything and flushes it to the disk; returns 0 or an errno value.
int write_synced(const std::string& path, std::span<const std::uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return errno;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return errno;
  return 0;
}

void sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
}  // namespace

std::string FileStore::temp_path() const { return path_ + ".tmp" + std::to_string(::getpid()); }

std::optional<std::vector<std::uint8_t>> FileStore::load() const {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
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

void FileStore::save(std::span<const std::uint8_t> bytes) const {
  const std::filesystem::path target(path_);
  const auto parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      CORVEL_WARN(kTarget, "storage: create dir for {} failed: {}", path_, ec.message());
      return;
    }
  }
  const std::string tmp = temp_path();
  int err = write_synced(tmp, bytes);
  if (err == 0 && ::rename(tmp.c_str(), path_.c_str()) != 0) err = errno;
  if (err != 0) {
    CORVEL_ERROR(kTarget, "storage: write {} failed: {}", path_, errno_text(err));
    ::unlink(tmp.c_str());
    return;
  }
  // Make the rename itself durable.
  sync_dir(parent);
}

}  // namespace corvel::infra
