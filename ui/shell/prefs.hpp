#pragma once
// Preferences over a preloaded snapshot, written through to the platform domain; the two
// credential keys live in the secure store instead.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tavo::ui {

using StringList = std::vector<std::string>;
using PrefValue = std::variant<std::string, std::int64_t, bool, StringList>;
using PrefMap = std::map<std::string, PrefValue>;

// The platform's per-application key-value domain. Keys carry the namespace prefix here.
class PlatformPrefs {
 public:
  virtual ~PlatformPrefs() = default;
  virtual std::optional<PrefMap> readAll() = 0;  // nullopt: the domain could not be read
  virtual bool write(const std::string& key, const PrefValue& value) = 0;
  virtual bool remove(const std::string& key) = 0;
};

// The domain as one JSON file, replaced atomically on every change.
class JsonFilePrefs : public PlatformPrefs {
 public:
  explicit JsonFilePrefs(std::filesystem::path file) : file_(std::move(file)) {}
  std::optional<PrefMap> readAll() override;
  bool write(const std::string& key, const PrefValue& value) override;
  bool remove(const std::string& key) override;

 private:
  bool flush();
  std::filesystem::path file_;
  PrefMap mirror_;
  bool loaded_ = false;
};

class SecureStore {
 public:
  virtual ~SecureStore() = default;
  virtual std::optional<std::string> read(const std::string& key) = 0;
  virtual bool write(const std::string& key, const std::string& value) = 0;
  virtual bool remove(const std::string& key) = 0;
  virtual bool deleteAll() = 0;
  virtual const char* backendName() const = 0;
};

// A JSON file that only its user can read (0600, opened without following links).
class FileSecureStore : public SecureStore {
 public:
  explicit FileSecureStore(std::filesystem::path file) : file_(std::move(file)) {}
  std::optional<std::string> read(const std::string& key) override;
  bool write(const std::string& key, const std::string& value) override;
  bool remove(const std::string& key) override;
  bool deleteAll() override;
  const char* backendName() const override { return "file"; }

 private:
  // The stored entries; nullopt when the file exists but could not be read (or a damaged
  // one could not be moved aside).
  std::optional<std::map<std::string, std::string>> load();
  bool save(const std::map<std::string, std::string>& m);
  std::filesystem::path file_;
};

class MemorySecureStore : public SecureStore {
 public:
  std::optional<std::string> read(const std::string& key) override;
  bool write(const std::string& key, const std::string& value) override;
  bool remove(const std::string& key) override;
  bool deleteAll() override;
  const char* backendName() const override { return "memory"; }
  std::map<std::string, std::string> items;
};

// The Secret Service when the session bus offers one, else the user-only file.
std::unique_ptr<SecureStore> openSecureStore(const std::filesystem::path& stateDir);

// Writes bytes to a temporary sibling, fsyncs it and renames it over the target.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& bytes, unsigned mode);

inline constexpr const char* kPlatformPrefix = "tavoapp.";  // 8 characters
inline constexpr const char* kTokenKey = "com.tavo.cc/token";
inline constexpr const char* kNetTokenKey = "com.tavo.cc/netToken";

struct StorageTypeError : std::logic_error {
  using std::logic_error::logic_error;
};
struct StorageArgumentError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

template <class T>
struct StorageKey {
  std::string name;
};

template <class T> constexpr const char* prefTypeName();
template <> constexpr const char* prefTypeName<std::string>() { return "String"; }
template <> constexpr const char* prefTypeName<std::int64_t>() { return "int"; }
template <> constexpr const char* prefTypeName<bool>() { return "bool"; }
template <> constexpr const char* prefTypeName<StringList>() { return "List<String>"; }

std::string unsupportedTypeMessage(std::string_view typeName, std::string_view key);

class KeyValueStore {
 public:
  KeyValueStore(PrefMap snapshot, std::shared_ptr<PlatformPrefs> platform,
                std::shared_ptr<SecureStore> secure);

  // Typed read from the snapshot; a stored value of another type is a StorageTypeError.
  template <class T>
  std::optional<T> read(const std::string& key) const {
    auto it = snapshot_.find(key);
    if (it == snapshot_.end()) return std::nullopt;
    if (const T* v = std::get_if<T>(&it->second)) return *v;
    throw StorageTypeError("preference " + key + " holds another type than " + prefTypeName<T>());
  }
  template <class T>
  std::optional<T> read(const StorageKey<T>& key) const { return read<T>(key.name); }
  // Typed read that falls back to the default on absence or on a stored value of another
  // type (a damaged domain never stops the application).
  template <class T>
  T readOr(const std::string& key, T fallback) const {
    try {
      if (auto v = read<T>(key)) return *v;
    } catch (const StorageTypeError&) {
    }
    return fallback;
  }

  bool write(const std::string& key, PrefValue value);
  bool remove(const std::string& key);
  // Removes every key: those of the snapshot (credentials from the secure store) and any the
  // platform domain still holds under the application's prefix. False when one could not be
  // removed; the others are removed all the same.
  bool removeAll();
  bool contains(const std::string& key) const { return snapshot_.count(key) != 0; }
  const PrefMap& snapshot() const { return snapshot_; }
  SecureStore& secureStore() { return *secure_; }

  // User-identifier lists: ids > 0 as decimal texts; reading keeps parsable values > 0.
  std::vector<std::int64_t> readUserIds(const std::string& key) const;
  bool writeUserIds(const std::string& key, const std::vector<std::int64_t>& ids);

 private:
  PrefMap snapshot_;
  std::shared_ptr<PlatformPrefs> platform_;
  std::shared_ptr<SecureStore> secure_;
};

// Reads the whole domain once into a snapshot (prefix stripped), moving credential keys
// found in the domain into the secure store. nullopt when the domain cannot be read; a
// later call tries again.
std::optional<PrefMap> preloadPreferences(PlatformPrefs& platform, SecureStore& secure);

std::string randomUuid();

}  // namespace tavo::ui
