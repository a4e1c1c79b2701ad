// Whole-file storage of the engine's private data files that never exposes a
// half-written file (lib/io's private file store: temporary sibling, fsync,
// rename, files 0600, folders 0700, no links followed). The route and
// catalogue caches and the DNS state files are all kept through it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::infra {

class Storage {
 public:
  virtual ~Storage() = default;
  virtual std::optional<std::vector<std::uint8_t>> load() const = 0;
  // True when the bytes were written; failures are logged by the store.
  virtual bool save(std::span<const std::uint8_t> bytes) const = 0;
};

class FileStore final : public Storage {
 public:
  FileStore() = default;
  explicit FileStore(std::string path) : path_(std::move(path)) {}
  // The file `name` in the data folder `dir`.
  static FileStore in_dir(std::string_view dir, std::string_view name);
  const std::string& path() const { return path_; }

  // The whole file, or nothing on any error (missing, unreadable, a directory).
  // Logs nothing.
  std::optional<std::vector<std::uint8_t>> load() const override;
  // Failures are logged under corvel_infra::storage ("storage: create dir for
  // <path> failed: ..." at WARN, "storage: write <path> failed: ..." at ERROR);
  // the previous file then stays.
  bool save(std::span<const std::uint8_t> bytes) const override;
  // The temporary sibling used by save().
  std::string temp_path() const;

 private:
  std::string path_;
};

}  // namespace corvel::infra
