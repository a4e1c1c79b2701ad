#include "engine/rules/storage.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "engine/rules/log.hpp"
#include "lib/io/file_store.hpp"

namespace corvel::rules {
namespace {
constexpr std::string_view kStorageTarget = "corvel_infra::storage";
}  // namespace

std::optional<std::string> PosixFileStore::load(const std::string& path) {
  auto bytes = tavo::io::read_private_file(path);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

bool PosixFileStore::save(const std::string& path, std::string_view bytes) {
  auto failed = tavo::io::write_private_file(
      path, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  if (!failed) return true;
  if (failed->stage == tavo::io::WriteFailure::Stage::CreateFolder) {
    log(LogLevel::Warn, kStorageTarget, "storage: create dir for " + path + " failed: " + failed->text);
  } else {
    log(LogLevel::Error, kStorageTarget, "storage: write " + path + " failed: " + failed->text);
  }
  return false;
}

bool PosixFileStore::remove(const std::string& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

DataFile data_file_path(std::shared_ptr<FileStore> store, const std::string& dir, std::string_view name) {
  return DataFile{std::move(store), tavo::io::data_file_path(dir, name)};
}

}  // namespace corvel::rules
