/*
 * Replaces a file in one step and reads it back. A write makes the parent folders, fills and
 * flushes a temporary file beside the target, renames it into place and then syncs the folder.
 * Helpers report failures as errno values, which the public write turns into a stage and a text.
 */
#include "lib/io/file_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tavo::io {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Creates the folder and its missing parents with mode 0700; 0 or an errno value.
int make_folders(const std::string& dir) {
  if (dir.empty()) return 0;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  auto slash = dir.find_last_of('/');
  // The test for slash > 0 ends the recursion at the root: "/a" makes only "/a", while "a/b/c"
  // makes "a", "a/b" and "a/b/c" in turn.
  if (slash != std::string::npos && slash > 0) {
    if (int err = make_folders(dir.substr(0, slash))) return err;
  }
  // EEXIST counts as success because another process may make the folder after the stat above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

// Returns 0 or an errno value. A failure can leave a partial file behind, which the caller
// removes.
int write_synced(const std::string& path, std::span<const std::uint8_t> bytes) {
  // A stale or planted entry at the temporary name goes first: the new file is
  // created fresh (O_EXCL), so no existing file or link target is written.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the caller renames, so that a crash cannot leave the final name on data that
  // never reached the disk.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return errno;
  return 0;
}

void sync_folder(const std::string& dir) {
  // Best effort: the new file is already in place, so a failure here is not reported.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// "a/b" gives "a", "/a" gives "/", and a bare "a" gives an empty string, meaning the current
// folder.
std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string data_file_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string p(dir);
  if (p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

std::string private_file_temp_path(const std::string& path) { return path + ".tmp" + std::to_string(::getpid()); }

std::optional<std::vector<std::uint8_t>> read_private_file(const std::string& path) {
  if (path.empty()) return std::nullopt;
  return read_open_file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
}

std::optional<WriteFailure> write_private_file(const std::string& path, std::span<const std::uint8_t> bytes) {
  const std::string parent = parent_of(path);
  if (int err = make_folders(parent)) return WriteFailure{WriteFailure::Stage::CreateFolder, errno_text(err)};
  const std::string tmp = private_file_temp_path(path);
  int err = write_synced(tmp, bytes);
  // Until this rename succeeds, the old file stays as it was.
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return WriteFailure{WriteFailure::Stage::Write, errno_text(err)};
  }
  sync_folder(parent);
  return std::nullopt;
}

}  // namespace tavo::io
