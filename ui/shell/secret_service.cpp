// Secure store over the freedesktop Secret Service (libsecret), with the user-only file as
// the fallback when the session bus has no such service.
#include <libsecret/secret.h>

#include <cstdlib>

#include "ui/shell/logger.hpp"
#include "ui/shell/prefs.hpp"

namespace tavo::ui {

namespace {

// The schema is a function-local static, so the returned pointer stays valid for later calls. With
// SECRET_SCHEMA_NONE libsecret matches on the schema name too, which keeps other programs' items
// with a "key" attribute out of the results.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.tavo.cc.SecureStore",
      SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"NULL", SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

class SecretServiceStore : public SecureStore {
 public:
  std::optional<std::string> read(const std::string& key) override {
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "key", key.c_str(), nullptr);
    // A failed call and a missing item both end as nullopt, so callers cannot tell them apart.
    if (err) {
      g_error_free(err);
      return std::nullopt;
    }
    if (!pw) return std::nullopt;
    std::string out(pw);
    secret_password_free(pw);
    return out;
  }
  bool write(const std::string& key, const std::string& value) override {
    GError* err = nullptr;
    std::string label = "Tavo " + key;
    // An item already stored under the same key attribute is updated, not duplicated. The value
    // goes in as a C string, so it must be text without zero bytes.
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             value.c_str(), nullptr, &err, "key", key.c_str(), nullptr);
    if (err) g_error_free(err);
    return ok;
  }
  bool remove(const std::string& key) override {
    GError* err = nullptr;
    // The call's own result only says whether an item was removed, so failure is judged by err:
    // removing an absent key returns true.
    secret_password_clear_sync(schema(), nullptr, &err, "key", key.c_str(), nullptr);
    if (err) {
      g_error_free(err);
      return false;
    }
    return true;
  }
  bool deleteAll() override {
    GError* err = nullptr;
    // No attribute pair stands before the closing nullptr, so the schema name alone selects what
    // is cleared.
    secret_password_clear_sync(schema(), nullptr, &err, nullptr);
    if (err) {
      g_error_free(err);
      return false;
    }
    return true;
  }
  const char* backendName() const override { return "secret-service"; }
};

bool secretServiceAvailable() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return false;
  if (const char* off = std::getenv("TAVO_NO_SECRET_SERVICE"); off && *off) return false;
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (err) {
    g_error_free(err);
    return false;
  }
  if (!svc) return false;
  // A probe lookup: a bus without a provider answers with an error here.
  gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "key", "probe", nullptr);
  // A missing "probe" item gives null without an error and still counts as available. The password
  // and the service reference are released before err is examined, so neither return leaks them.
  if (pw) secret_password_free(pw);
  g_object_unref(svc);
  if (err) {
    g_error_free(err);
    return false;
  }
  return true;
}

}  // namespace

// The backend is chosen anew on each call, and nothing is copied from one backend to the other.
std::unique_ptr<SecureStore> openSecureStore(const std::filesystem::path& stateDir) {
  if (secretServiceAvailable()) return std::make_unique<SecretServiceStore>();
  logInfo("[SecureStore] no Secret Service on the session bus; using the user-only file");
  return std::make_unique<FileSecureStore>(stateDir / "secure_store.json");
}

}  // namespace tavo::ui
