/*
 * Moves a state file's raw bytes to and from disk; saving returns nothing, so callers can't tell
 * that a write failed.
 */
#include "engine/dns/state/storage.hpp"

#include "lib/io/file_store.hpp"

namespace corvel::dns {

std::optional<Bytes> StorageHandle::load() const { return tavo::io::read_private_file(path_); }

void StorageHandle::save(const Bytes& bytes) const {
  // Empty means success; otherwise the failed stage picks the level: Warn for creating the folder,
  // Error for anything later.
  auto failed = tavo::io::write_private_file(path_, bytes);
  if (!failed) return;
  if (failed->stage == tavo::io::WriteFailure::Stage::CreateFolder) {
    log(LogLevel::Warn, target::kStorage, "storage: create dir for " + path_ + " failed: " + failed->text);
  } else {
    log(LogLevel::Error, target::kStorage, "storage: write " + path_ + " failed: " + failed->text);
  }
}

}  // namespace corvel::dns
