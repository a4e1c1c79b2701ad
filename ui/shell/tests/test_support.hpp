#pragma once
// Fakes shared by the shell's unit tests.
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "ui/shell/prefs.hpp"

namespace tavo::ui::testing {

// Platform preferences held in memory; every write and removal succeeds.
class MemPlatform : public PlatformPrefs {
 public:
  PrefMap items;
  std::optional<PrefMap> readAll() override { return items; }
  bool write(const std::string& k, const PrefValue& v) override {
    items[k] = v;
    return true;
  }
  bool remove(const std::string& k) override {
    items.erase(k);
    return true;
  }
};

// Reads a shipped language pack ("assets/locale/<code>.arb") from the source tree.
inline std::optional<std::string> readLocaleAsset(const std::string& path) {
  const std::string prefix = "assets/locale/";
  std::ifstream f(std::string(TAVO_LOCALE_DIR) + "/" + path.substr(prefix.size()));
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace tavo::ui::testing
