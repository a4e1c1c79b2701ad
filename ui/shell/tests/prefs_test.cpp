#include "ui/shell/prefs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fstream>
#include <unistd.h>

#include "ui/shell/logger.hpp"
#include "ui/shell/stores.hpp"

using namespace tavo::ui;
namespace fs = std::filesystem;

namespace {
struct TempDir {
  fs::path path;
  TempDir() {
    char t[] = "/tmp/tavo-prefs-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path); }
};

class FakePlatform : public PlatformPrefs {
 public:
  PrefMap domain;
  int reads = 0;
  bool failRead = false;
  int writeAttempts = 0;
  int failingWrites = 0;  // the next this many writes fail
  std::optional<PrefMap> readAll() override {
    ++reads;
    if (failRead) return std::nullopt;
    return domain;
  }
  bool write(const std::string& k, const PrefValue& v) override {
    ++writeAttempts;
    if (failingWrites > 0) {
      --failingWrites;
      return false;
    }
    domain[k] = v;
    return true;
  }
  bool remove(const std::string& k) override {
    domain.erase(k);
    return true;
  }
};
}  // namespace

TEST(KeyValueStore, WritesReachSnapshotAndDomainRemovesAtOnce) {
  auto platform = std::make_shared<FakePlatform>();
  auto secure = std::make_shared<MemorySecureStore>();
  KeyValueStore kv(*preloadPreferences(*platform, *secure), platform, secure);
  EXPECT_FALSE(kv.read<std::string>("com.tavo.cc/deviceId"));
  EXPECT_TRUE(kv.write("com.tavo.cc/deviceId", std::string("abc")));
  EXPECT_EQ(*kv.read<std::string>("com.tavo.cc/deviceId"), "abc");
  EXPECT_EQ(std::get<std::string>(platform->domain.at("tavoapp.com.tavo.cc/deviceId")), "abc");
  kv.remove("com.tavo.cc/deviceId");
  EXPECT_FALSE(kv.read<std::string>("com.tavo.cc/deviceId"));
  // A stored value of another type is a type error, readOr falls back.
  kv.write("com.tavo.cc/showHomeLiveTrafficCard", std::string("yes"));
  EXPECT_THROW(kv.read<bool>("com.tavo.cc/showHomeLiveTrafficCard"), StorageTypeError);
  EXPECT_TRUE(kv.readOr<bool>("com.tavo.cc/showHomeLiveTrafficCard", true));
}

TEST(KeyValueStore, AFailedWriteIsTriedAgainThenLoggedAndReported) {
  auto platform = std::make_shared<FakePlatform>();
  auto secure = std::make_shared<MemorySecureStore>();
  KeyValueStore kv(*preloadPreferences(*platform, *secure), platform, secure);
  std::vector<AppLogRecord> records;
  appLogger().resetForTests();
  appLogger().addListener([&](const AppLogRecord& r) { records.push_back(r); });

  platform->failingWrites = 1;
  EXPECT_TRUE(kv.write("com.tavo.cc/deviceId", std::string("abc")));
  EXPECT_EQ(platform->writeAttempts, 2);
  EXPECT_TRUE(records.empty());

  platform->failingWrites = 2;
  EXPECT_FALSE(kv.write("com.tavo.cc/deviceId", std::string("secret-value")));
  EXPECT_EQ(platform->writeAttempts, 4);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "[Preferences] write failed");
  EXPECT_EQ(records[0].error, "com.tavo.cc/deviceId");
  appLogger().resetForTests();
}

TEST(KeyValueStore, DefaultsAndUserIdLists) {
  auto platform = std::make_shared<FakePlatform>();
  platform->domain["tavoapp.com.tavo.cc/dismissedHomeInviteCardUserIdList"] = StringList{"12", "x", "0"};
  auto secure = std::make_shared<MemorySecureStore>();
  KeyValueStore kv(*preloadPreferences(*platform, *secure), platform, secure);
  const auto ui = loadUiPrefs(kv);
  EXPECT_TRUE(ui.showHomeLiveTrafficCard);
  EXPECT_EQ(ui.languageCode, "en");
  EXPECT_EQ(ui.dismissedHomeInviteCardUserIdList, std::vector<std::int64_t>{12});
  kv.writeUserIds("com.tavo.cc/appLibraryOnboardingUserIdList", {5, -1, 0, 7});
  EXPECT_EQ(kv.readUserIds("com.tavo.cc/appLibraryOnboardingUserIdList"), (std::vector<std::int64_t>{5, 7}));
  EXPECT_EQ(buildWindowOptions(true).width, 890);
  EXPECT_EQ(buildWindowOptions(false).width, 1120);
}

TEST(KeyValueStore, CredentialsLiveOnlyInTheSecureStore) {
  auto platform = std::make_shared<FakePlatform>();
  platform->domain["tavoapp.com.tavo.cc/token"] = std::string("t0k");
  auto secure = std::make_shared<MemorySecureStore>();
  auto snap = preloadPreferences(*platform, *secure);
  ASSERT_TRUE(snap);
  EXPECT_EQ(platform->domain.count("tavoapp.com.tavo.cc/token"), 0u);
  EXPECT_EQ(secure->items.at("com.tavo.cc/token"), "t0k");
  KeyValueStore kv(*snap, platform, secure);
  EXPECT_TRUE(loadAuthState(kv).signedIn());
  kv.write("com.tavo.cc/netToken", std::string("n"));
  EXPECT_EQ(platform->domain.count("tavoapp.com.tavo.cc/netToken"), 0u);
  EXPECT_EQ(secure->items.at("com.tavo.cc/netToken"), "n");
  // Next launch: read back from the secure store.
  auto again = preloadPreferences(*platform, *secure);
  EXPECT_EQ(std::get<std::string>(again->at("com.tavo.cc/token")), "t0k");
}

TEST(KeyValueStore, FailedPreloadIsNotRemembered) {
  FakePlatform platform;
  MemorySecureStore secure;
  platform.failRead = true;
  EXPECT_FALSE(preloadPreferences(platform, secure));
  platform.failRead = false;
  EXPECT_TRUE(preloadPreferences(platform, secure));
}

TEST(JsonFilePrefs, PersistsAndSurvivesDamagedFiles) {
  TempDir d;
  const auto file = d.path / "preferences.json";
  {
    JsonFilePrefs p(file);
    p.readAll();
    p.write("tavoapp.a", std::int64_t{42});
    p.write("tavoapp.b", StringList{"x", "y"});
  }
  JsonFilePrefs p(file);
  auto all = p.readAll();
  ASSERT_TRUE(all);
  EXPECT_EQ(std::get<std::int64_t>(all->at("tavoapp.a")), 42);
  EXPECT_EQ(std::get<StringList>(all->at("tavoapp.b")), (StringList{"x", "y"}));
  std::ofstream(file) << "{not json";
  JsonFilePrefs broken(file);
  auto none = broken.readAll();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

static std::string fileText(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A damaged file is kept beside as "<name>.damaged" and a fresh one started; a file that
// cannot be read at all (here a link, which is never followed) is never overwritten and
// every write reports failure.
TEST(JsonFilePrefs, ReadFailureNeverLeadsToAnOverwrite) {
  TempDir d;
  const auto file = d.path / "preferences.json";
  std::ofstream(file) << "{\"tavoapp.a\": 4";
  {
    JsonFilePrefs p(file);
    EXPECT_TRUE(p.write("tavoapp.b", true));
  }
  EXPECT_EQ(fileText(d.path / "preferences.json.damaged"), "{\"tavoapp.a\": 4");
  auto fresh = JsonFilePrefs(file).readAll();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 1u);
  EXPECT_TRUE(std::get<bool>(fresh->at("tavoapp.b")));

  const auto target = d.path / "elsewhere.json";
  std::ofstream(target) << "{\"tavoapp.a\": 1}";
  const auto linked = d.path / "linked.json";
  fs::create_symlink(target, linked);
  JsonFilePrefs p(linked);
  EXPECT_FALSE(p.readAll());
  EXPECT_FALSE(p.write("tavoapp.b", true));
  EXPECT_FALSE(p.remove("tavoapp.a"));
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_EQ(fileText(target), "{\"tavoapp.a\": 1}");
}

TEST(FileSecureStore, ReadFailureKeepsTheOtherCredential) {
  TempDir d;
  const auto target = d.path / "real.json";
  std::ofstream(target) << "{\"user_token\": \"t1\", \"refresh\": \"r1\"}";
  const auto linked = d.path / "secure_store.json";
  fs::create_symlink(target, linked);
  FileSecureStore s(linked);
  EXPECT_FALSE(s.read("refresh"));
  EXPECT_FALSE(s.write("user_token", "t2"));
  EXPECT_FALSE(s.remove("refresh"));
  EXPECT_EQ(fileText(target), "{\"user_token\": \"t1\", \"refresh\": \"r1\"}");

  const auto damagedPath = d.path / "damaged.json";
  std::ofstream(damagedPath) << "{\"user_token\": \"t1\", \"ref";
  FileSecureStore damaged(damagedPath);
  EXPECT_TRUE(damaged.write("user_token", "t2"));
  EXPECT_EQ(*damaged.read("user_token"), "t2");
  EXPECT_EQ(fileText(d.path / "damaged.json.damaged"), "{\"user_token\": \"t1\", \"ref");
}

TEST(FileSecureStore, UserOnlyFile) {
  TempDir d;
  FileSecureStore s(d.path / "secure.json");
  EXPECT_FALSE(s.read("k"));
  EXPECT_TRUE(s.write("k", "v"));
  EXPECT_EQ(*s.read("k"), "v");
  struct stat st{};
  ASSERT_EQ(::stat((d.path / "secure.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(s.deleteAll());
  EXPECT_FALSE(s.read("k"));
}

TEST(RandomUuid, VersionFourForm) {
  const auto u = randomUuid();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(u, randomUuid());
}
