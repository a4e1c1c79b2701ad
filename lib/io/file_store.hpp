// Private data files written atomically: the bytes go to a temporary sibling
// ("<path>.tmp<pid>", created afresh with O_EXCL, never through a link), are
// flushed to disk and renamed over the file; the folder is synced after. Files
// are created 0600 and missing folders 0700. Reads never follow a symbolic link
// and accept regular files only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::io {

// The whole file, or nothing when it is missing, unreadable or not a regular file.
std::optional<std::vector<std::uint8_t>> read_private_file(const std::string& path);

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
