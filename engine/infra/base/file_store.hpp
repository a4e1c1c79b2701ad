// Whole-file storage of the engine's private data files that never exposes a
// half-written file (lib/io's private file store: temporary sibling, fsync,
// rename, files 0600, folders 0700, no links followed).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvel::infra {

class Storage {
 public:
  virtual ~Storage() = default;
  virtual std::optional<std::vector<std::uint8_t>> load() const = 0;
  virtual void save(std::span<const std::uint8_t> bytes) const = 0;
};

class FileStore final : public Storage {
 public:
  explicit FileStore(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // The whole file, or nothing on any error (missing, unreadable, a directory).
  std::optional<std::vector<std::uint8_t>> load() const override;
  // Failures are logged under corvel_infra::storage and swallowed.
  void save(std::span<const std::uint8_t> bytes) const override;
  // The temporary sibling used by save().
  std::string temp_path() const;

 private:
  std::string path_;
};

}  // namespace corvel::infra
