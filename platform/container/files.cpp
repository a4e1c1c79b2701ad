/*
 * Opens, reads, replaces and removes files relative to an open directory descriptor, so a path is
 * not resolved again from the root between steps. open_directory and open_subdirectory yield the
 * DirFd whose descriptor the other functions take. Those accept a single name without a slash,
 * refuse links at that name, and check the opened file itself, not its path. Failures come back as
 * an empty result, false or -1; a failed change of group is ignored.
 */
#include "platform/container/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/io/file_store.hpp"

namespace tavo::platform {

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

DirFd& DirFd::operator=(DirFd&& o) noexcept {
  // Without this test, moving an object onto itself would close the descriptor it is meant to
  // keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

std::optional<gid_t> group_id(const std::string& name) {
  group g{};
  group* out = nullptr;
  std::vector<char> buf(16384);
  // A failed lookup, including an entry too large for the buffer, gives the same answer as a group
  // that does not exist.
  if (::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &out) != 0 || !out) return std::nullopt;
  return out->gr_gid;
}

DirFd open_directory(const std::string& path, mode_t mode, std::optional<gid_t> group, std::string* error) {
  if (path.empty() || path[0] != '/') {
    if (error) *error = "not an absolute path";
    return {};
  }
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t pos = 1;
  // Walks one component at a time: for "/var/lib/tavo" it opens "/", then var, lib and tavo, each
  // through the descriptor of the one before. A failed step leaves fd at -1, which ends the loop
  // and becomes an empty DirFd.
  while (fd >= 0 && pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    // True when only slashes follow, so "/a/b/" treats b as the last component just as "/a/b"
    // does.
    bool last = path.find_first_not_of('/', next) == std::string::npos;
    // Group and mode are set only on a directory made here; an existing one keeps what it has. The
    // umask may have cut the mode given to mkdirat, so it is set once more.
    if (::mkdirat(fd, part.c_str(), last ? mode : 0755) == 0 && last) {
      if (group) (void)::fchownat(fd, part.c_str(), 0, *group, AT_SYMLINK_NOFOLLOW);
      (void)::fchmodat(fd, part.c_str(), mode, 0);
    }
    // Parents may be links (for example /var/run); the directory itself never is.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (last ? O_NOFOLLOW : 0);
    int sub = ::openat(fd, part.c_str(), flags);
    // Saved at once because close may overwrite errno.
    int err = errno;
    ::close(fd);
    fd = sub;
    if (fd < 0 && error) *error = part + ": " + std::strerror(err);
  }
  return DirFd(fd);
}

DirFd open_subdirectory(int dir, const std::string& name, bool create, mode_t mode, std::optional<gid_t> group) {
  if (dir < 0 || name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return {};
  // An existing directory makes mkdirat fail, which is fine: the open below decides the result.
  if (create && ::mkdirat(dir, name.c_str(), mode) == 0) {
    if (group) (void)::fchownat(dir, name.c_str(), 0, *group, AT_SYMLINK_NOFOLLOW);
    (void)::fchmodat(dir, name.c_str(), mode, 0);
  }
  return DirFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool regular_with_one_name(int fd) {
  struct stat st{};
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

std::optional<std::vector<std::uint8_t>> read_file_at(int dir, const std::string& name, std::size_t max_size) {
  if (dir < 0 || name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting for a writer when the name turns out to be a pipe.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0 && !regular_with_one_name(fd)) {
    ::close(fd);
    return std::nullopt;
  }
  return tavo::io::read_open_file(fd, max_size);
}

bool write_file_at(int dir, const std::string& name, std::span<const std::uint8_t> bytes, mode_t mode,
                   std::optional<gid_t> group) {
  if (dir < 0 || name.empty() || name.find('/') != std::string::npos) return false;
  // In process 42, "G.plist" is written as ".G.plist.tmp42". Processes do not collide, but two
  // threads writing the same name would, so callers must take turns.
  std::string tmp = "." + name + ".tmp" + std::to_string(::getpid());
  (void)::unlinkat(dir, tmp.c_str(), 0);
  // O_EXCL refuses anything already at this name, so the bytes go into a new file.
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;
  if (group) (void)::fchown(fd, static_cast<uid_t>(-1), *group);
  std::size_t off = 0;
  // write may take fewer bytes than asked for, so the loop goes on from off.
  while (ok && off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else off += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so a crash cannot leave the final name on a file whose contents
  // never reached the disk.
  ok = ok && ::fsync(fd) == 0;
  // close stands first so that it runs even after an earlier failure.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::renameat(dir, tmp.c_str(), dir, name.c_str()) == 0;
  if (!ok) {
    (void)::unlinkat(dir, tmp.c_str(), 0);
    return false;
  }
  (void)::fsync(dir);
  // The directory flush does not affect the result, since the new file is already in place.
  return true;
}

int open_append_at(int dir, const std::string& name, mode_t mode, std::optional<gid_t> group) {
  if (dir < 0 || name.empty() || name.find('/') != std::string::npos) return -1;
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  struct stat st{};
  // The test of regular_with_one_name, written out here because st is needed again for the group,
  // owner and mode.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return -1;
  }
  // Non-blocking mode was only for the open; later writes should wait as usual.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  if (group && st.st_gid != *group) (void)::fchown(fd, static_cast<uid_t>(-1), *group);
  // The mode asked for, whatever the process's umask took from it at creation.
  if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode) (void)::fchmod(fd, mode);
  return fd;
}

void remove_tree_at(int dir, const std::string& name) {
  if (dir < 0 || name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return;
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  // A link is not a directory to this fstatat, so the link itself is removed and its target is
  // left alone.
  if (!S_ISDIR(st.st_mode)) {
    (void)::unlinkat(dir, name.c_str(), 0);
    return;
  }
  int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub >= 0) {
    if (DIR* d = ::fdopendir(sub)) {
      // The names are gathered first because removing entries while readdir runs could make it
      // skip some.
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      // The stream took over sub, so the recursion borrows the descriptor from it and closedir
      // closes it. One descriptor stays open per level of depth.
      for (const auto& n : names) remove_tree_at(::dirfd(d), n);
      ::closedir(d);
    } else {
      ::close(sub);
    }
  }
  (void)::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

}  // namespace tavo::platform
