/*
 * Adapts the engine's byte-based file store to the path-and-string interface of the rule caches. A
 * short-lived infra store is built per load or save, so nothing is kept between calls.
 */
#include "engine/rules/storage.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "engine/infra/base/file_store.hpp"
#include "lib/io/file_store.hpp"

namespace corvel::rules {

std::optional<std::string> PosixFileStore::load(const std::string& path) {
  auto bytes = corvel::infra::FileStore(path).load();
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

bool PosixFileStore::save(const std::string& path, std::string_view bytes) {
  return corvel::infra::FileStore(path).save(
      {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

bool PosixFileStore::remove(const std::string& path) {
  // A file that is already missing counts as removed; errno is read only after unlink has failed.
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

DataFile data_file_path(std::shared_ptr<FileStore> store, const std::string& dir, std::string_view name) {
  return DataFile{std::move(store), tavo::io::data_file_path(dir, name)};
}

}  // namespace corvel::rules
