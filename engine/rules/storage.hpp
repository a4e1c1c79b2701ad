// File storage used by the route and catalogue caches, by path. The engine
// supplies its private file store (infra::FileStore) through
// `PosixFileStore`; tests supply an in-memory one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::rules {

class FileStore {
 public:
  virtual ~FileStore() = default;
  // The whole file, or nothing when it cannot be read.
  virtual std::optional<std::string> load(const std::string& path) = 0;
  // Replaces the file atomically; false when it was not written (the
  // previous content then stays). The store logs its own failures.
  virtual bool save(const std::string& path, std::string_view bytes) = 0;
  // Removes the file; false when it still exists afterwards.
  virtual bool remove(const std::string& path) = 0;
};

// Files hold node credentials: they are created readable and writable by
// the engine's user only (0600), directories 0700.
class PosixFileStore final : public FileStore {
 public:
  std::optional<std::string> load(const std::string& path) override;
  bool save(const std::string& path, std::string_view bytes) override;
  bool remove(const std::string& path) override;
};

// Storage handle of one file in the data directory.
struct DataFile {
  std::shared_ptr<FileStore> store;
  std::string path;

  std::optional<std::string> load() const { return store ? store->load(path) : std::nullopt; }
  bool save(std::string_view bytes) const { return store && store->save(path, bytes); }
  bool remove() const { return store && store->remove(path); }
};

DataFile data_file_path(std::shared_ptr<FileStore> store, const std::string& dir, std::string_view name);

}  // namespace corvel::rules
