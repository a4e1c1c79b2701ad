// Private data files written atomically: the bytes go to a temporary sibling
// ("<path>.tmp<pid>", created afresh with O_EXCL, never through a link), are
// flushed to disk and renamed over the file; the folder is synced after. Files
// are created 0600 and missing folders 0700. Reads never follow a symbolic link
// and accept regular files only.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::io {

// The whole file, or nothing when it is missing, unreadable or not a regular file.
std::optional<std::vector<std::uint8_t>> read_private_file(const std::string& path);

// The whole of a file already opened (the caller chose how, e.g. O_NOFOLLOW or
// openat); the descriptor is closed. Nothing when `fd` is negative, names no
// regular file, holds more than `max_size` bytes or a read fails. Kept inline
// so that code outside the engine's libraries reads files the same way
// without linking lib/io.
inline std::optional<std::vector<std::uint8_t>> read_open_file(
    int fd, std::size_t max_size = std::numeric_limits<std::size_t>::max()) {
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= max_size) {
    out.emplace();
    out->reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || static_cast<std::size_t>(n) > max_size - out->size()) {
        out.reset();
        break;
      }
      if (n == 0) break;
      out->insert(out->end(), buf, buf + n);
    }
  }
  ::close(fd);
  return out;
}

struct WriteFailure {
  enum class Stage { CreateFolder, Write };
  Stage stage = Stage::Write;
  std::string text;  // the system's error text
};

// Nothing on success.
std::optional<WriteFailure> write_private_file(const std::string& path, std::span<const std::uint8_t> bytes);

// A file directly in a data folder: "<dir>/<name>", or the name alone for an
// empty folder.
std::string data_file_path(std::string_view dir, std::string_view name);

// The temporary sibling a write uses.
std::string private_file_temp_path(const std::string& path);

}  // namespace tavo::io
