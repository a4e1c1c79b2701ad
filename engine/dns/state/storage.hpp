// One DNS state file of the engine on lib/io's private file store (0600,
// temporary sibling, fsync, rename; no links followed).
#pragma once

#include <optional>
#include <string>

#include "engine/dns/core.hpp"
#include "lib/io/file_store.hpp"

namespace corvel::dns {

class StorageHandle {
 public:
  StorageHandle() = default;
  explicit StorageHandle(std::string path) : path_(std::move(path)) {}
  static StorageHandle in_dir(const std::string& dir, const std::string& file) {
    return StorageHandle(tavo::io::data_file_path(dir, file));
  }
  const std::string& path() const { return path_; }
  // The file's bytes, or nothing when it cannot be read. Logs nothing.
  std::optional<Bytes> load() const;
  // Failures are logged, not reported.
  void save(const Bytes& bytes) const;

 private:
  std::string path_;
};

}  // namespace corvel::dns
