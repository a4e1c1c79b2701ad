/*
 * Ties a stored path to the private-file calls of lib/io and turns a failed write into one log
 * line and a false result, so callers need no error type of their own.
 */
#include "engine/infra/base/file_store.hpp"

#include "engine/infra/base/log.hpp"
#include "lib/io/file_store.hpp"

namespace corvel::infra {

namespace {
constexpr const char* kTarget = "corvel_infra::storage";
}  // namespace

FileStore FileStore::in_dir(std::string_view dir, std::string_view name) {
  return FileStore(tavo::io::data_file_path(dir, name));
}

std::string FileStore::temp_path() const {
  return tavo::io::private_file_temp_path(path_);
}

std::optional<std::vector<std::uint8_t>> FileStore::load() const {
  return tavo::io::read_private_file(path_);
}

bool FileStore::save(std::span<const std::uint8_t> bytes) const {
  auto failed = tavo::io::write_private_file(path_, bytes);
  // An empty result is success; otherwise it carries the stage and text used below.
  if (!failed) return true;
  if (failed->stage == tavo::io::WriteFailure::Stage::CreateFolder) {
    CORVEL_WARN(kTarget, "storage: create dir for {} failed: {}", path_, failed->text);
  } else {
    CORVEL_ERROR(kTarget, "storage: write {} failed: {}", path_, failed->text);
  }
  return false;
}

}  // namespace corvel::infra
