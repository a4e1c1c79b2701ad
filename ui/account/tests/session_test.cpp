// A successful sign-in leaves the session in the stores and the token cache; a returning
// user is appended to the closed-tip lists again on every sign-in.
#include "ui/account/session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ui/shell/tests/test_support.hpp"

namespace tavo::ui::account {
namespace {

// The stores are used directly, without the login flow around them. stores points to kv, auth and
// ui and takes its path from dir, so it must stay declared after all four.
struct SessionTest : ::testing::Test {
  std::shared_ptr<testing::MemPlatform> platform = std::make_shared<testing::MemPlatform>();
  KeyValueStore kv{PrefMap{}, platform, std::make_shared<MemorySecureStore>()};
  AuthStore auth{kv};
  UiPrefsStore ui{kv};
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tavo-session-" + std::to_string(::getpid()));
  SessionStores stores{&kv, &auth, &ui, (dir / "login.cache").string()};
  // The cache file lies directly in this directory, so it is created up front.
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Only newUser varies, as it decides which of the per-user lists gets the id 42.
  LoginResponse reply(bool newUser) {
    LoginResponse r;
    r.newUser = newUser;
    r.userToken = "tok-1";
    r.userId = 42;
    r.email = "me@example.com";
    r.netToken = "net-1";
    r.vlessUserId = {7, 9};
    return r;
  }
};

TEST_F(SessionTest, SignInWritesEveryStoreInOrder) {
  // An empty string means success; otherwise the return value is the error text.
  ASSERT_EQ(storeSignInSession(stores, reply(true), LoginType::googleplay), "");
  EXPECT_EQ(auth.state().token, "tok-1");
  EXPECT_EQ(auth.state().userId, 42);
  EXPECT_EQ(auth.state().netToken, "net-1");
  // A Google Play sign-in is stored as login type 1.
  EXPECT_EQ(ui.state().loginType, 1);
  // Read through kv, so this checks what was stored and not a copy held in memory.
  EXPECT_EQ(kv.readUserIds("com.tavo.cc/vlessUserId"), (std::vector<std::int64_t>{7, 9}));
  EXPECT_EQ(ui.state().appLibraryOnboardingUserIdList, std::vector<std::int64_t>{42});
  std::ifstream cache(dir / "login.cache");
  std::string token;
  std::getline(cache, token);
  EXPECT_EQ(token, "tok-1");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "login.cache").c_str(), &st), 0);
  // The token is a credential, so only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A new user signing in again is not listed twice.
  storeSignInSession(stores, reply(true), LoginType::googleplay);
  EXPECT_EQ(ui.state().appLibraryOnboardingUserIdList.size(), 1u);
}

// Two sign-ins of user 42 give {42, 42} in both closed-tip lists, while the onboarding list stays
// empty because it takes new users only.
TEST_F(SessionTest, ReturningUsersAreAppendedToTheClosedTipListsEachTime) {
  storeSignInSession(stores, reply(false), LoginType::apple);
  storeSignInSession(stores, reply(false), LoginType::apple);
  EXPECT_TRUE(ui.state().haveShowedSmartModeTip);
  EXPECT_EQ(ui.state().haveClosedSmartModeTipUserIdList, (std::vector<std::int64_t>{42, 42}));
  EXPECT_EQ(kv.readUserIds("com.tavo.cc/haveClosedGlobalModeTipUserIdList"), (std::vector<std::int64_t>{42, 42}));
  EXPECT_TRUE(ui.state().appLibraryOnboardingUserIdList.empty());
  // With default-constructed stores there is nothing to write to, and the call reports that as an
  // error text.
  EXPECT_EQ(storeSignInSession({}, reply(false), LoginType::apple), "session stores unavailable");
}

}  // namespace
}  // namespace tavo::ui::account
