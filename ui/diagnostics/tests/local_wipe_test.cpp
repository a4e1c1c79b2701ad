// "Clear all info" over real stores: the preferences file, the secure-store file and the login
// token cache on disk, the stores in memory, and a host that answers the wipe's calls.
#include "ui/diagnostics/local_wipe.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "ui/bridges/native_gateway.hpp"
#include "ui/diagnostics/debug_tools.hpp"
#include "ui/shell/prefs.hpp"
#include "ui/shell/stores.hpp"

namespace tavo::ui::diagnostics {
namespace {

namespace fs = std::filesystem;
namespace mc = tavo::methodcodec;

// Reads a whole file without translating bytes. A file that can't be opened gives an empty string,
// not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A secure store on a file that can be told to refuse clearing.
struct RefusingSecureStore : FileSecureStore {
  using FileSecureStore::FileSecureStore;
  bool refuse = false;
  // With refuse set, the short circuit leaves the stored secrets untouched and reports failure.
  bool deleteAll() override { return !refuse && FileSecureStore::deleteAll(); }
};

// Each test gets its own directory with seeded files, stores loaded from them, and a host and core
// that answer before the call returns. Tests flip hostDeletesLog, coreRefuses or secure->refuse to
// make one part of the wipe fail, then read what the recording members collected.
struct LocalWipe : ::testing::Test {
  fs::path dir;
  std::shared_ptr<JsonFilePrefs> platform;
  std::shared_ptr<RefusingSecureStore> secure;
  std::unique_ptr<KeyValueStore> kv;
  std::unique_ptr<AuthStore> auth;
  std::unique_ptr<UiPrefsStore> ui;
  std::unique_ptr<VpnSettingsStore> vpn;
  std::unique_ptr<NativeGateway> gw;
  // Method name and arguments of each host call, in the order they arrived.
  std::vector<std::pair<std::string, mc::MethodValue>> hostCalls;
  std::vector<std::string> coreCalls, events;
  bool hostDeletesLog = true;
  // Handed to the reset's completion as it stands: nullopt reports success, a text reports a
  // refusal.
  std::optional<std::string> coreRefuses;
  // overlay goes up on show and down on hide, so 0 after a run means the two were balanced.
  int quits = 0, overlay = 0;

  void SetUp() override {
    // The process id and test name keep test processes running at the same time out of each
    // other's files.
    dir = fs::temp_directory_path() / ("tavo-wipe-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The stream is a temporary, closed at the end of the statement, so the content is on disk
    // before the stores read it below. The last key lies outside the application's prefixes and
    // has to survive the wipe.
    std::ofstream(dir / "preferences.json")
        << R"({"tavoapp.com.tavo.cc/userId": 42, "tavoapp.com.tavo.cc/userEmail": "a@b.cc",)"
           R"( "tavoapp.com.tavo.cc/useAppInitialIcons": true, "tavoapp.com.tavo.cc/networkLockChecked": true,)"
           R"( "tavoapp.user.email": "a@b.cc", "other.domain.key": 1})";
    std::ofstream(dir / "secure_store.json")
        << R"({"com.tavo.cc/token": "tok-1", "com.tavo.cc/netToken": "net-1", "endpoint": "https://e"})";
    std::ofstream(dir / "login.cache") << "tok-1";
    std::ofstream(dir / "network.log") << "a line\n";
    platform = std::make_shared<JsonFilePrefs>(dir / "preferences.json");
    secure = std::make_shared<RefusingSecureStore>(dir / "secure_store.json");
    // The stores start from this snapshot, so it has to be taken after the seed files are written.
    auto snap = preloadPreferences(*platform, *secure);
    ASSERT_TRUE(snap);
    kv = std::make_unique<KeyValueStore>(*snap, platform, secure);
    auth = std::make_unique<AuthStore>(*kv);
    ui = std::make_unique<UiPrefsStore>(*kv);
    vpn = std::make_unique<VpnSettingsStore>(*kv);
    // Shows that the seeded values really arrived. Without this, a later check for defaults would
    // also pass on stores that never loaded anything.
    ASSERT_EQ(auth->state().token, "tok-1");
    ASSERT_TRUE(ui->state().useAppInitialIcons);
    // Plays the host: every call is recorded and answered at once. Only the log deletion does real
    // work and returns a result; other methods get an envelope left at its defaults.
    gw = std::make_unique<NativeGateway>(NativeGateway::overInvoke(
        [this](const std::string& m, const mc::MethodValue& args, NativeGateway::Reply reply) {
          hostCalls.emplace_back(m, args);
          mc::Envelope e;
          if (m == "delete.network.log") {
            // The error code overload keeps a failing removal from throwing through the gateway.
            std::error_code ec;
            if (hostDeletesLog) fs::remove(dir / "network.log", ec);
            e.result = mc::MethodValue(hostDeletesLog);
          }
          reply(e);
        }));
  }
  void TearDown() override { fs::remove_all(dir); }

  // Gives the wipe raw pointers into the fixture, so steps built from the result must not be used
  // after SetUp has replaced the stores. The core hooks capture the fixture and read coreRefuses
  // when the step runs, not when it is built.
  LocalWipeTargets targets() {
    LocalWipeTargets t;
    t.prefs = kv.get();
    t.auth = auth.get();
    t.uiPrefs = ui.get();
    t.vpnSettings = vpn.get();
    t.loginTokenCachePath = (dir / "login.cache").string();
    t.gateway = gw.get();
    t.secure = secure.get();
    t.coreResetToDefaults = [this](WipeDone done) {
      coreCalls.push_back("reset_to_defaults");
      done(coreRefuses);
    };
    t.clearConnectionHistory = [this](WipeDone done) {
      coreCalls.push_back("clear_connection_history");
      done(std::nullopt);
    };
    return t;
  }

  std::unique_ptr<DebugToolsActions> tools(std::vector<WipeStep> steps) {
    // The wipe's own hooks; the log and route actions are not reached from it.
    auto unused = [](const char* what) { ADD_FAILURE() << what << " reached from the wipe"; };
    return std::make_unique<DebugToolsActions>(DebugToolsDeps{
        .log =
            {
                .translate = [](const std::string& k) { return k; },
                .showOverlay = [this] { ++overlay; },
                .hideOverlay = [this] { --overlay; },
                .getNetworkLog = [unused](auto) { unused("getNetworkLog"); },
                .getNetworkLogContent = [unused](auto) { unused("getNetworkLogContent"); },
                .compressLogFile = [unused](const fs::path&, auto) { unused("compressLogFile"); },
                .upload = [unused](const FeedbackUpload&, auto) { unused("upload"); },
                .notify = [this](const std::string& t, const std::string& kind) { events.push_back(kind + ":" + t); },
                .mounted = [] { return true; },
                .openLogViewer = [unused](const std::string&) { unused("openLogViewer"); },
            },
        .deleteNetworkLog = [unused](auto) { unused("deleteNetworkLog"); },
        .confirm = [](const std::string&, auto done) { done(true); },
        .translateWith = [](const std::string& k, const TextParams&) { return k; },
        .askRoute = [unused](auto) { unused("askRoute"); },
        .pushRoute = [unused](const std::string&) { unused("pushRoute"); },
        .autoOptimize = [] { return false; },
        .setAutoOptimize = [unused](bool, auto) { unused("setAutoOptimize"); },
        .setDebugToolsEnabled = [unused](bool) { unused("setDebugToolsEnabled"); },
        .wipeSteps = std::move(steps),
        .quitApp = [this] { ++quits; },
    });
  }

  nlohmann::json prefsFile() { return nlohmann::json::parse(slurp(dir / "preferences.json")); }
};

// Runs the full wipe with every part succeeding, then checks the disk, the memory, the outgoing
// calls and the closing of the app in turn.
TEST_F(LocalWipe, EveryStoreFileAndHostStateIsClearedBeforeTheAppCloses) {
  const auto steps = localWipeSteps(targets());
  std::vector<std::string> names;
  for (const auto& s : steps) names.push_back(s.first);
  // Names are compared in sequence, so adding, dropping or moving a step fails here, as does a
  // change in the order of the host calls checked below.
  EXPECT_EQ(names, (std::vector<std::string>{"preferences", "resetLocalStores", "login token cache", "network log",
                                             "setAppsLearnList", "clearConnectionHistory", "setNetworkLock",
                                             "setAppLearnMode", "removeVpnConfig", "secure store"}));
  bool finished = false;
  // The tools object is a temporary that dies at the end of this statement. That works because
  // every hook answers immediately, so the whole chain of steps has finished by then.
  tools(steps)->clearAllLocalData([&] { finished = true; });
  ASSERT_TRUE(finished);

  // On disk: no key of the application left in the preferences file (a key outside its
  // prefix is not its own), no secret, an empty token cache, no network log.
  EXPECT_EQ(prefsFile(), nlohmann::json({{"other.domain.key", 1}}));
  EXPECT_EQ(nlohmann::json::parse(slurp(dir / "secure_store.json")), nlohmann::json::object());
  EXPECT_EQ(fs::file_size(dir / "login.cache"), 0u);
  EXPECT_FALSE(fs::exists(dir / "network.log"));
  // A fresh start reads nothing of the old account.
  auto again = preloadPreferences(*platform, *secure);
  // Loads from the files again, so a value cleared in memory but still on disk would show up.
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());

  // In memory: the stores at their defaults.
  EXPECT_TRUE(kv->snapshot().empty());
  EXPECT_EQ(auth->state().token, "");
  EXPECT_EQ(auth->state().userId, 0);
  EXPECT_FALSE(ui->state().useAppInitialIcons);
  EXPECT_FALSE(vpn->state().networkLockChecked);

  // The core and the host were asked.
  EXPECT_EQ(coreCalls, (std::vector<std::string>{"reset_to_defaults", "clear_connection_history"}));
  // A missing key yields a null value, so it fails the comparison instead of dereferencing a null
  // pointer.
  auto arg = [](const mc::MethodValue& v, const char* key) { return v.find(key) ? *v.find(key) : mc::MethodValue(); };
  // Guards the indexing below. Five of the ten steps reach the host; the connection history goes
  // through the core hook instead.
  ASSERT_EQ(hostCalls.size(), 5u);
  EXPECT_EQ(hostCalls[0].first, "delete.network.log");
  EXPECT_EQ(hostCalls[1].first, "setAppsLearnList");
  EXPECT_EQ(arg(hostCalls[1].second, "appsLearnList"), mc::MethodValue(mc::MethodList{}));
  EXPECT_EQ(hostCalls[2].first, "setNetworkLock");
  EXPECT_EQ(arg(hostCalls[2].second, "networkLockChecked"), mc::MethodValue(false));
  EXPECT_EQ(hostCalls[3].first, "setAppLearnMode");
  EXPECT_EQ(arg(hostCalls[3].second, "appLearnMode"), mc::MethodValue(std::string("active")));
  EXPECT_EQ(hostCalls[4].first, "removeVpnConfig");
  EXPECT_TRUE(hostCalls[4].second.is_null());

  // The translate hooks return the key itself, so the event holds the notice's key after its kind.
  EXPECT_EQ(events, (std::vector<std::string>{"info:notice_local_data_cleared"}));
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(overlay, 0);
}

// Fails one part per case and expects the same outcome each time: the completion runs and the
// overlay is gone, but there is no notice and the app does not quit.
TEST_F(LocalWipe, APartThatDidNotHappenKeepsTheAppOpenWithoutTheNotice) {
  struct Case {
    const char* name;
    std::function<void(LocalWipe&)> arrange;
  };
  const std::vector<Case> cases = {
      {"secure store refuses", [](LocalWipe& w) { w.secure->refuse = true; }},
      {"host keeps the log", [](LocalWipe& w) { w.hostDeletesLog = false; }},
      {"core refuses the reset", [](LocalWipe& w) { w.coreRefuses = "unavailable"; }},
  };
  for (const auto& c : cases) {
    // The previous case wiped the files and stores, so each case rebuilds them. SetUp does not
    // touch events or quits, which is why they are reset by hand.
    TearDown();
    SetUp();
    events.clear();
    quits = 0;
    c.arrange(*this);
    bool finished = false;
    tools(localWipeSteps(targets()))->clearAllLocalData([&] { finished = true; });
    // The completion means that the run ended, not that it succeeded.
    EXPECT_TRUE(finished) << c.name;
    EXPECT_EQ(quits, 0) << c.name;
    EXPECT_TRUE(events.empty()) << c.name;
    EXPECT_EQ(overlay, 0) << c.name;
    // The other parts still ran: the preferences are gone in every case.
    EXPECT_EQ(prefsFile(), nlohmann::json({{"other.domain.key", 1}})) << c.name;
    secure->refuse = false;
    // These switches live in the fixture and SetUp leaves them alone; without the reset a refusal
    // would carry over into the next case.
    hostDeletesLog = true;
    coreRefuses.reset();
  }
}

// Covers an empty list of steps and absent core hooks. Both end without notice or quit, so neither
// counts as a completed wipe.
TEST_F(LocalWipe, NoOperationsOrNoCoreIsNoWipe) {
  bool finished = false;
  tools({})->clearAllLocalData([&] { finished = true; });
  EXPECT_TRUE(finished);
  EXPECT_EQ(quits, 0);
  EXPECT_TRUE(events.empty());

  auto t = targets();
  // An empty hook counts as a failed step rather than one to skip, which keeps the app open.
  t.coreResetToDefaults = nullptr;
  t.clearConnectionHistory = nullptr;
  // Also shows that the completion may be left out.
  tools(localWipeSteps(t))->clearAllLocalData();
  EXPECT_EQ(quits, 0);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(auth->state().token, "");  // the local parts ran all the same
}

// The in-memory reset runs through the storage maintenance service, which the wipe reads only
// when it gets to that step; a missing service fails the step and keeps the application open.
TEST_F(LocalWipe, TheStoresAreResetByTheStorageMaintenanceServiceReadOnFirstUse) {
  int reads = 0;
  std::shared_ptr<StorageMaintenanceService> service;
  auto t = targets();
  // Captures service by reference, so the assignments made further down are what the step sees
  // when it runs.
  t.storageMaintenance = [&] {
    ++reads;
    return service;
  };
  auto steps = localWipeSteps(t);
  // Building the steps must not ask for the service, which is still null here.
  EXPECT_EQ(reads, 0);
  auto serviceTargets = targets();
  // The different text shows whose hook ran: the call must come from the service's own targets,
  // not from those given to the wipe.
  serviceTargets.coreResetToDefaults = [this](WipeDone done) {
    coreCalls.push_back("service reset_to_defaults");
    done(std::nullopt);
  };
  service = std::make_shared<StorageMaintenanceService>(serviceTargets);
  tools(std::move(steps))->clearAllLocalData();
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(coreCalls, (std::vector<std::string>{"service reset_to_defaults", "clear_connection_history"}));
  EXPECT_EQ(auth->state().token, "");
  EXPECT_EQ(quits, 1);

  service = nullptr;
  coreCalls.clear();
  // A new token gives the store something to lose, so a reset that still happened would be
  // visible.
  auth->setAuthToken("tok-2");
  tools(localWipeSteps(t))->clearAllLocalData();
  // The failed reset did not stop the steps after it.
  EXPECT_EQ(coreCalls, (std::vector<std::string>{"clear_connection_history"}));
  EXPECT_EQ(auth->state().token, "tok-2");  // nobody reset the stores
  // Still the one quit from the first run, so the second run added none.
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace tavo::ui::diagnostics
