// The auth state survives a restart: every field written through the auth store reads back
// from the preferences; credentials stay out of the preferences file; clearing the verify
// expiry removes its key.
#include <gtest/gtest.h>

#include <memory>

#include "ui/shell/stores.hpp"
#include "ui/shell/tests/test_support.hpp"

namespace tavo::ui {
namespace {

TEST(AuthStateRoundTrip, EveryFieldReadsBackAndExpiryClearRemovesTheKey) {
  // Both stand outside the first store because the second one is opened over the same two objects,
  // as a restart would find them.
  auto platform = std::make_shared<testing::MemPlatform>();
  auto secure = std::make_shared<MemorySecureStore>();
  KeyValueStore kv(PrefMap{}, platform, secure);
  AuthStore auth(kv);
  auth.setAuthToken("tok");
  auth.setNetToken("net");
  auth.setUserId(42);
  auth.setUserEmail("me@example.com");
  auth.setDeviceId("dev-1");
  auth.setEmailHistory({"a@example.com", "me@example.com"});
  auth.setLastEmailVerifyExpire(1'760'000'000'000);
  auth.setLastVerifyId(77);
  auth.setLastAttemptId("attempt");
  auth.setHaveSkipLogin(true);
  auth.setInviteCode("INV");
  auth.setInviteShortUrl("https://example.com/i");

  // Built from a snapshot of the first store, so a field that a setter put only into the in-memory
  // state would come back empty here.
  KeyValueStore reopened(kv.snapshot(), platform, secure);
  const AuthState back = loadAuthState(reopened);
  const AuthState& now = auth.state();
  EXPECT_EQ(back.token, now.token);
  EXPECT_EQ(back.netToken, "net");
  EXPECT_EQ(back.userId, 42);
  EXPECT_EQ(back.userEmail, "me@example.com");
  EXPECT_EQ(back.deviceId, "dev-1");
  EXPECT_EQ(back.emailHistory, now.emailHistory);
  EXPECT_EQ(back.lastEmailVerifyExpire, 1'760'000'000'000);
  EXPECT_EQ(back.lastVerifyId, 77);
  EXPECT_EQ(back.lastAttemptId, "attempt");
  EXPECT_TRUE(back.haveSkipLogin);
  EXPECT_EQ(back.inviteCode, "INV");
  EXPECT_EQ(back.inviteShortUrl, "https://example.com/i");
  // Only key names are searched. The search minds letter case, and "netToken" does not contain
  // "token", so it needs its own check.
  for (const auto& [k, v] : platform->items) {
    EXPECT_EQ(k.find("token"), std::string::npos) << "credential in the preferences: " << k;
    EXPECT_EQ(k.find("netToken"), std::string::npos) << k;
  }

  // Clearing has to reach three places: the state in memory, the key-value store and the
  // platform's items. A key left in the last one would bring the old expiry back on the next
  // start.
  auth.setLastEmailVerifyExpire(std::nullopt);
  EXPECT_FALSE(auth.state().lastEmailVerifyExpire.has_value());
  EXPECT_FALSE(kv.contains("com.tavo.cc/lastEmailVerifyExpire"));
  for (const auto& [k, v] : platform->items) EXPECT_EQ(k.find("lastEmailVerifyExpire"), std::string::npos) << k;
}

}  // namespace
}  // namespace tavo::ui
