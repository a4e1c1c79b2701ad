// Files of the shared container, always reached through the directory's descriptor and
// never through a symbolic link: a host-writable directory must not steer a root process
// into another file. Whole-file writes go to a temporary sibling, are flushed and renamed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavo::platform {

// An open directory descriptor; closes on destruction.
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(int fd) : fd_(fd) {}
  ~DirFd();
  DirFd(DirFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirFd& operator=(DirFd&& o) noexcept;
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The group id of `name`, when it exists.
std::optional<gid_t> group_id(const std::string& name);

// Creates `path` and its missing parents (parents 0755, the last one `mode`), sets the
// last one's group when given, and opens it without following a link at its last step.
DirFd open_directory(const std::string& path, mode_t mode, std::optional<gid_t> group, std::string* error = nullptr);
// Opens (creating when asked) a subdirectory of `dir`, never through a link.
DirFd open_subdirectory(int dir, const std::string& name, bool create, mode_t mode, std::optional<gid_t> group);

// Whether `fd` is a regular file with no other name: a hard link planted beside the
// container's files (which O_NOFOLLOW does not see) would lead reads and writes elsewhere.
bool regular_with_one_name(int fd);

// The whole regular file `name` in `dir`, or nothing (missing, a link, a hard link, not a
// regular file, larger than `max_size`, unreadable).
std::optional<std::vector<std::uint8_t>> read_file_at(int dir, const std::string& name,
                                                      std::size_t max_size = 64u << 20);
// Replaces `name` in `dir` atomically with `bytes`, created with `mode` and `group`.
bool write_file_at(int dir, const std::string& name, std::span<const std::uint8_t> bytes, mode_t mode,
                   std::optional<gid_t> group);
// Opens a regular file for appending (created with `mode`), refusing links and hard links;
// -1 on failure.
int open_append_at(int dir, const std::string& name, mode_t mode, std::optional<gid_t> group);
// Removes `name` in `dir` and, for a directory, everything below it, following no link.
void remove_tree_at(int dir, const std::string& name);

}  // namespace tavo::platform
