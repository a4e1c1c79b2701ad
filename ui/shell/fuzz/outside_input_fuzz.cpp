// What App reads from outside: a service reply's exchange fields (MessagePack) and the user
// records read from them, a downloaded language pack (JSON or MessagePack) and the state
// files (preferences, secure store and the login-token cache), and the tunnel console's connection listings as the
// connections page reads, filters and shows them. The first byte picks the reader, the rest is
// its input. Every input gives a value or a clear refusal, never a crash.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "ui/bridges/transport.hpp"
#include "ui/diagnostics/connection_filter.hpp"
#include "ui/diagnostics/connection_snapshot.hpp"
#include "ui/diagnostics/tcp_metrics.hpp"
#include "ui/shell/api_client.hpp"
#include "ui/shell/app_config_coordinator.hpp"
#include "ui/shell/localisation.hpp"
#include "ui/shell/prefs.hpp"

namespace {

// A private folder for the state files, removed when the run ends.
struct StateDir {
  std::filesystem::path path;
  StateDir() {
    char t[] = "/tmp/tavo-ui-fuzz-XXXXXX";
    if (const char* made = ::mkdtemp(t)) path = made;
  }
  ~StateDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

const std::filesystem::path& stateDir() {
  static const StateDir dir;
  return dir.path;
}

// Preferences that keep nothing: the login cache's token lands in the auth state alone.
class NoPrefs : public tavo::ui::PlatformPrefs {
 public:
  std::optional<tavo::ui::PrefMap> readAll() override { return tavo::ui::PrefMap{}; }
  bool write(const std::string&, const tavo::ui::PrefValue&) override { return true; }
  bool remove(const std::string&) override { return true; }
};

void writeFile(const std::filesystem::path& p, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
  std::filesystem::remove(p.string() + ".damaged", ec);
  std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t which = data[0] % 7;
  const std::uint8_t* body = data + 1;
  const std::size_t len = size - 1;
  const std::string bytes(reinterpret_cast<const char*>(body), len);
  using namespace tavo::ui;
  switch (which) {
    case 0: {
      const auto fields = bridges::decodeExchangeFields(body, len);
      (void)parseUserSettings(fields);
      try {
        (void)parseUserInfo(fields);
      } catch (const std::runtime_error&) {
        // a broken envelope is refused this way
      }
      break;
    }
    case 1:
      (void)decodeLanguagePack(bytes, "application/json");
      break;
    case 2:
      (void)decodeLanguagePack(bytes, "application/x-msgpack");
      break;
    case 3: {
      if (stateDir().empty()) break;
      const auto file = stateDir() / "preferences.json";
      writeFile(file, bytes);
      JsonFilePrefs prefs(file);
      if (prefs.readAll()) (void)prefs.write("tavoapp.fuzz", std::int64_t{1});
      break;
    }
    case 4: {
      if (stateDir().empty()) break;
      const auto file = stateDir() / "secure_store.json";
      writeFile(file, bytes);
      FileSecureStore store(file);
      (void)store.read("user_token");
      (void)store.write("net_token", "n");
      break;
    }
    case 5: {
      // The first line is the filter box's text, the rest the console's output.
      using namespace tavo::ui::diagnostics;
      const auto cut = bytes.find('\n');
      const std::string query = bytes.substr(0, cut);
      const std::string output = cut == std::string::npos ? std::string() : bytes.substr(cut + 1);
      for (auto view : {ConnectionView::app, ConnectionView::proxy}) {
        auto snap = parseConnectionSnapshot(splitOutputLines(output), view, 1'766'000'000'000);
        if (!snap) continue;
        (void)trafficTotals(snap->rows);
        for (const auto* r : filterConnections(snap->rows, query, 1'766'000'000'000)) {
          (void)streamsSummary(*r);
          (void)trafficText(r->tx_speed, true);
          (void)backlogText(r->backlog);
          (void)formatClockTime(r->created, 1'766'000'000'000);
          for (const auto& group : groupTcpMetrics(r->tcp_metrics))
            for (const auto& [key, value] : group.entries) {
              (void)formatMicros(value);
              (void)formatPpmPercent(value);
            }
        }
      }
      break;
    }
    case 6: {
      if (stateDir().empty()) break;
      const auto file = stateDir() / "login_token_cache";
      writeFile(file, bytes);
      KeyValueStore kv(PrefMap{}, std::make_shared<NoPrefs>(), std::make_shared<MemorySecureStore>());
      AuthStore auth(kv);
      refreshTokenFromCache(file.string(), auth);
      break;
    }
  }
  return 0;
}
