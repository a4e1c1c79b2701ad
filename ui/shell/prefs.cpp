/*
 * Stores preferences and credentials and serves them from memory. At start preloadPreferences
 * reads the platform domain, strips the prefix, moves credentials to the secure store and returns
 * the snapshot a KeyValueStore is built on. Reads are then answered from that snapshot, while
 * write and remove change it first and pass the change on to one of the two stores, chosen by
 * isCredentialKey. Both file-backed stores rewrite their whole file through writeFileAtomically,
 * so they must have read the old content before changing one entry.
 */
#include "ui/shell/prefs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "lib/encoding/hex.hpp"
#include "lib/io/file_store.hpp"
#include "ui/shell/logger.hpp"

namespace tavo::ui {

namespace fs = std::filesystem;
using nlohmann::json;

std::string unsupportedTypeMessage(std::string_view typeName, std::string_view key) {
  return "StorageKey unsupported value type: " + std::string(typeName) + " (key: " + std::string(key) + ")";
}

// The temporary name is fixed, so two writers of the same path must not run at once. A failure to
// create the parent directory is not reported here but shows up when the open below fails.
bool writeFileAtomically(const fs::path& path, const std::string& bytes, unsigned mode) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const fs::path tmp = path.string() + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL needs the name to be free, which is why a leftover from an interrupted write is
  // unlinked first. The umask can take bits away from the mode given to open, so fchmod sets it
  // again exactly.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  ::fchmod(fd, mode);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

namespace {

// Sets missing only when the file does not exist. Callers treat that as an empty store, but any
// other failure as an error, because taking an unreadable file for an empty one would let the next
// write wipe it.
std::optional<std::string> readFileNoFollow(const fs::path& path, bool* missing) {
  *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return std::nullopt;
  }
  auto bytes = tavo::io::read_open_file(fd);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

json toJson(const PrefValue& v) {
  return std::visit([](const auto& x) { return json(x); }, v);
}

// Accepts just the four types of PrefValue; a fraction, null or object gives nullopt. One element
// that is not a string rejects the whole array, while an empty array becomes an empty list.
std::optional<PrefValue> fromJson(const json& j) {
  if (j.is_string()) return PrefValue(j.get<std::string>());
  if (j.is_boolean()) return PrefValue(j.get<bool>());
  if (j.is_number_integer()) return PrefValue(j.get<std::int64_t>());
  if (j.is_array()) {
    StringList l;
    for (const auto& e : j) {
      if (!e.is_string()) return std::nullopt;
      l.push_back(e.get<std::string>());
    }
    return PrefValue(std::move(l));
  }
  return std::nullopt;
}

}  // namespace

// Moves a file that could not be parsed out of the way (to "<name>.damaged", replacing an
// older copy there) so that the next write starts a fresh file without destroying it.
static bool keepDamagedFileAside(const fs::path& path, const char* what) {
  const fs::path aside = path.string() + ".damaged";
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    logError(std::string("[Preferences] ") + what + " unreadable and could not be moved aside",
             path.string());
    return false;
  }
  logError(std::string("[Preferences] ") + what + " unreadable, kept as", aside.string());
  return true;
}

// A missing file, or a damaged one that was moved aside, counts as an empty domain. With nullopt,
// mirror_ and loaded_ stay as they were, so a later write or remove tries the read again if none
// has succeeded yet.
std::optional<PrefMap> JsonFilePrefs::readAll() {
  bool missing = false;
  auto text = readFileNoFollow(file_, &missing);
  PrefMap out;
  if (!text) {
    if (!missing) {
      logError("[Preferences] preferences file could not be read", file_.string());
      return std::nullopt;
    }
  } else {
    // With exceptions turned off, a syntax error gives a discarded value, tested on the next line.
    json j = json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      if (!keepDamagedFileAside(file_, "preferences file")) return std::nullopt;
    } else {
      for (auto& [k, v] : j.items()) {
        if (auto pv = fromJson(v)) out.emplace(k, std::move(*pv));
      }
    }
  }
  mirror_ = out;
  loaded_ = true;
  return out;
}

bool JsonFilePrefs::flush() {
  json j = json::object();
  for (const auto& [k, v] : mirror_) j[k] = toJson(v);
  return writeFileAtomically(file_, j.dump(), 0600);
}

bool JsonFilePrefs::write(const std::string& key, const PrefValue& value) {
  // Without the stored values a write would replace them all: refuse it.
  if (!loaded_ && !readAll()) return false;
  // The mirror keeps the new value even when flush fails, so a repeated call writes the same
  // content again.
  mirror_[key] = value;
  return flush();
}

bool JsonFilePrefs::remove(const std::string& key) {
  if (!loaded_ && !readAll()) return false;
  // Erasing an absent key is no error; the file is rewritten and the result tells whether that
  // worked.
  mirror_.erase(key);
  return flush();
}

// Reads the file afresh on each call, as no copy is held between operations. An empty map means
// there is nothing stored, and nullopt that the stored entries are unknown and must not be
// overwritten.
std::optional<std::map<std::string, std::string>> FileSecureStore::load() {
  std::map<std::string, std::string> m;
  bool missing = false;
  auto text = readFileNoFollow(file_, &missing);
  if (!text) {
    if (missing) return m;
    logError("[Preferences] secure store could not be read", file_.string());
    return std::nullopt;
  }
  json j = json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    if (!keepDamagedFileAside(file_, "secure store")) return std::nullopt;
    return m;
  }
  for (auto& [k, v] : j.items())
    if (v.is_string()) m[k] = v.get<std::string>();
  return m;
}

bool FileSecureStore::save(const std::map<std::string, std::string>& m) {
  return writeFileAtomically(file_, json(m).dump(), 0600);
}

std::optional<std::string> FileSecureStore::read(const std::string& key) {
  auto m = load();
  if (!m) return std::nullopt;
  auto it = m->find(key);
  // A caller cannot tell an absent key from a store that could not be read.
  if (it == m->end()) return std::nullopt;
  return it->second;
}
bool FileSecureStore::write(const std::string& key, const std::string& value) {
  // A store that could not be read is never rewritten: its other entries would be lost.
  auto m = load();
  if (!m) return false;
  (*m)[key] = value;
  return save(*m);
}
bool FileSecureStore::remove(const std::string& key) {
  auto m = load();
  if (!m) return false;
  m->erase(key);
  return save(*m);
}
// Does not load first, since no old entry has to survive; this works even when the present content
// cannot be read.
bool FileSecureStore::deleteAll() { return save({}); }

std::optional<std::string> MemorySecureStore::read(const std::string& key) {
  auto it = items.find(key);
  if (it == items.end()) return std::nullopt;
  return it->second;
}
bool MemorySecureStore::write(const std::string& key, const std::string& value) {
  items[key] = value;
  return true;
}
bool MemorySecureStore::remove(const std::string& key) {
  items.erase(key);
  return true;
}
bool MemorySecureStore::deleteAll() {
  items.clear();
  return true;
}

// Expects the key without the platform prefix.
static bool isCredentialKey(const std::string& key) { return key == kTokenKey || key == kNetTokenKey; }

std::optional<PrefMap> preloadPreferences(PlatformPrefs& platform, SecureStore& secure) {
  auto all = platform.readAll();
  if (!all) return std::nullopt;
  const std::string prefix = kPlatformPrefix;
  PrefMap snap;
  for (auto& [k, v] : *all) {
    // With the 8-character prefix, "tavoapp.theme" becomes "theme"; keys without the prefix belong
    // to others and are skipped.
    if (k.compare(0, prefix.size(), prefix) != 0) continue;
    std::string key = k.substr(prefix.size());
    if (isCredentialKey(key)) {
      // A credential left in the plain domain by an earlier installation moves to the
      // secure store and leaves the domain.
      if (const auto* s = std::get_if<std::string>(&v)) {
        // The plain copy goes only after the secure store took the value, so a failed write leaves
        // it in place for the next start.
        if (secure.write(key, *s)) platform.remove(k);
      }
      // The plain value never enters the snapshot directly.
      continue;
    }
    snap.emplace(std::move(key), v);
  }
  // Must follow the loop above, so that credentials moved there are found as well.
  for (const char* key : {kTokenKey, kNetTokenKey}) {
    if (auto v = secure.read(key)) snap[key] = *v;
  }
  return snap;
}

// platform may be null: plain writes and removals then change just the snapshot and return false.
// secure must be set, because credential calls use it without a check.
KeyValueStore::KeyValueStore(PrefMap snapshot, std::shared_ptr<PlatformPrefs> platform,
                             std::shared_ptr<SecureStore> secure)
    : snapshot_(std::move(snapshot)), platform_(std::move(platform)), secure_(std::move(secure)) {}

// A storage call that failed is tried once more; a second failure is logged (the key only,
// never the value) and reported to the caller.
template <class F>
static bool withOneRetry(const char* what, const std::string& key, F&& op) {
  // The second call runs only when the first returns false, so op must be harmless to repeat.
  if (op() || op()) return true;
  logError(std::string("[Preferences] ") + what + " failed", key);
  return false;
}

bool KeyValueStore::write(const std::string& key, PrefValue value) {
  // The snapshot changes before storage is tried and is not rolled back, so reads see the new
  // value even when this returns false.
  snapshot_[key] = value;
  if (isCredentialKey(key)) {
    const auto* s = std::get_if<std::string>(&value);
    if (!s) return false;
    return withOneRetry("write", key, [&] { return secure_->write(key, *s); });
  }
  if (!platform_) return false;
  return withOneRetry("write", key, [&] { return platform_->write(kPlatformPrefix + key, value); });
}

bool KeyValueStore::remove(const std::string& key) {
  snapshot_.erase(key);
  if (isCredentialKey(key)) return withOneRetry("removal", key, [&] { return secure_->remove(key); });
  if (!platform_) return false;
  return withOneRetry("removal", key, [&] { return platform_->remove(kPlatformPrefix + key); });
}

bool KeyValueStore::removeAll() {
  bool ok = true;
  std::vector<std::string> keys;
  // The keys are copied because remove erases from snapshot_, which would invalidate an iterator
  // over it.
  for (const auto& [k, v] : snapshot_) keys.push_back(k);
  // remove stands before ok so that it still runs after an earlier failure; the other way round,
  // the first failure would skip the rest.
  for (const auto& k : keys) ok = remove(k) && ok;
  if (platform_) {
    const std::string prefix = kPlatformPrefix;
    // Catches prefixed entries the snapshot never held, such as a credential key that could not be
    // moved at start.
    if (auto all = platform_->readAll()) {
      for (const auto& [k, v] : *all)
        if (k.compare(0, prefix.size(), prefix) == 0) ok = platform_->remove(k) && ok;
    } else {
      ok = false;
    }
  }
  return ok;
}

std::vector<std::int64_t> KeyValueStore::readUserIds(const std::string& key) const {
  std::vector<std::int64_t> out;
  for (const auto& s : readOr<StringList>(key, {})) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be a number in range: "42" is kept, while "42x", "", "-5", "0" and
    // "9223372036854775808" are dropped without an error.
    if (ec == std::errc() && p == s.data() + s.size() && v > 0) out.push_back(v);
  }
  return out;
}

// Ids of zero or less are left out, so {3, 0, -1} is stored as the list "3" and still counts as a
// success.
bool KeyValueStore::writeUserIds(const std::string& key, const std::vector<std::int64_t>& ids) {
  StringList l;
  for (auto id : ids)
    if (id > 0) l.push_back(std::to_string(id));
  return write(key, std::move(l));
}

std::string randomUuid() {
  std::random_device rd;
  unsigned char b[16];
  for (auto& x : b) x = static_cast<unsigned char>(rd());
  // Sets the version and variant bits of a random (version 4) UUID: 0xab becomes 0x4b here, and
  // 0xff becomes 0xbf in byte 8.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string s = tavo::encoding::hex_encode(b);
  // The positions count the hyphens already inserted, so they must go in ascending order: 8, then
  // 8 + 1 + 4 = 13, and so on. The 32 digits become 36 characters grouped 8-4-4-4-12.
  for (std::size_t at : {8, 13, 18, 23}) s.insert(at, 1, '-');
  return s;
}

}  // namespace tavo::ui
