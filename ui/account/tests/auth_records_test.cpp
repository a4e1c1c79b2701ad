/*
 * Checks how loosely typed service replies turn into typed login records. The scalar parsers for
 * login types, expiry times and verify codes are tried alone, then the reply parsers for sign-in,
 * TV QR polling and e-mail verification run on maps built by envelope(). The recurring question is
 * which odd input is tolerated with a fallback, which becomes an empty optional, and which throws
 * std::runtime_error; callers depend on that split. The tests share no state and can run in any
 * order.
 */
#include "ui/account/auth_records.hpp"

#include <gtest/gtest.h>

#include <ctime>

namespace tavo::ui::account {
namespace {

// The payload is placed twice: whole under "data" and key by key at the top level, so {"user_id":
// 42} is found both ways.
OrderedJson envelope(OrderedJson payload) {
  OrderedJson m = {{"id", 7}, {"name", "emailLogin"}, {"http_status", 200}, {"code", 0}, {"message", ""},
                   {"data", payload}};
  // Runs after the envelope keys are set, so a payload key with the same name as one of them
  // replaces it. A null payload, as envelope({}) passes, adds nothing.
  for (auto it = payload.begin(); it != payload.end(); ++it) m[it.key()] = it.value();
  return m;
}

TEST(LoginTypes, ParsingExamples) {
  // The text is trimmed and matched without regard to case, 2 and "apple" leave a single apple
  // entry between them, and the unknown "facebook" and 7 are skipped without failing the list.
  const OrderedJson mixed = OrderedJson::array({" Google ", 2, "apple", "facebook", 7});
  EXPECT_EQ(parseLoginTypes(mixed), (std::vector<LoginType>{LoginType::googleplay, LoginType::apple}));
  // An empty list and a value that is no list both give nullopt, so a caller can't tell them
  // apart.
  EXPECT_EQ(parseLoginTypes(OrderedJson::array()), std::nullopt);
  EXPECT_EQ(parseLoginTypes("email"), std::nullopt);
  EXPECT_EQ(parseLoginType(" 1 "), LoginType::googleplay);
  EXPECT_EQ(parseLoginType("google_play"), LoginType::googleplay);
  EXPECT_EQ(parseLoginType(3), std::nullopt);
  EXPECT_EQ(parseLoginType(true), std::nullopt);
}

TEST(Expire, SecondsMillisTextsAndDates) {
  const std::int64_t n = 1'760'000'000;
  EXPECT_EQ(parseExpire(n), n * 1000);
  // The size of the number decides its unit: the seconds value is multiplied by 1000, the one
  // already in milliseconds comes back unchanged.
  EXPECT_EQ(parseExpire(n * 1000), n * 1000);
  EXPECT_EQ(parseExpire(std::to_string(n)), n * 1000);
  EXPECT_EQ(parseExpire(" " + std::to_string(n) + " "), n * 1000);
  // A boolean counts as the number 1, so it reads as one second, 1000 ms.
  EXPECT_EQ(parseExpire(true), 1000);
  EXPECT_EQ(parseExpire("2025-10-09T08:53:20Z"), n * 1000);
  // 10:53:20 at two hours ahead of UTC is 08:53:20 UTC, the same instant as the line above.
  EXPECT_EQ(parseExpire("2025-10-09T10:53:20+02:00"), n * 1000);
  EXPECT_EQ(parseExpire("2025-10-09T08:53:20.250Z"), n * 1000 + 250);
  EXPECT_EQ(parseExpire("tomorrow"), std::nullopt);
  EXPECT_EQ(parseExpire(""), std::nullopt);
  EXPECT_EQ(parseExpire(nullptr), std::nullopt);
  // Without an offset the text is local time.
  std::tm tm{};
  // Years count from 1900 and months from 0, so 125 and 9 mean October 2025. The -1 lets mktime
  // work out daylight saving, which keeps the expectation right in whatever zone the test runs.
  tm.tm_year = 125, tm.tm_mon = 9, tm.tm_mday = 9, tm.tm_hour = 8, tm.tm_min = 53, tm.tm_sec = 20, tm.tm_isdst = -1;
  EXPECT_EQ(parseExpire("2025-10-09T08:53:20"), static_cast<std::int64_t>(std::mktime(&tm)) * 1000);
}

TEST(VerifyCode, TravelsAsItsDecimalValue) {
  // The leading zero is lost in the number; text with a non-digit, or no text, gives 0 instead of
  // an error.
  EXPECT_EQ(verifyCodeValue("012345"), 12345);
  EXPECT_EQ(verifyCodeValue("12a"), 0);
  EXPECT_EQ(verifyCodeValue(""), 0);
}

TEST(LoginReply, FallbacksAndStrictTypes) {
  // Fractions are cut (12.9 gives 12), number texts inside the id list are converted, and its
  // unreadable entries "x" and null are dropped while their neighbours stay.
  auto r = parseLoginResponse(envelope({{"user_token", "tok"}, {"token_expire", 12.9}, {"user_id", 42},
                                        {"vless_user_id", OrderedJson::array({"12", 7, "x", nullptr})},
                                        {"abtest", {{"home_bottom_main_area_ui_type", " b "}}}}));
  EXPECT_TRUE(stepSucceeded(r.head));
  EXPECT_EQ(r.userToken, "tok");
  EXPECT_EQ(r.tokenExpire, 12);
  EXPECT_EQ(r.userId, 42);
  EXPECT_EQ(r.vlessUserId, (std::vector<std::int64_t>{12, 7}));
  EXPECT_EQ(r.abtest.homeBottomMainAreaUiType, "b");
  EXPECT_TRUE(r.settings.autoOptimizeNode) << "no settings object: on";
  EXPECT_FALSE(r.loginTypes.has_value());

  // A settings object without the flag means off, unlike a reply with no settings object at all,
  // which means on.
  EXPECT_FALSE(parseLoginResponse(envelope({{"settings", OrderedJson::object()}})).settings.autoOptimizeNode);
  // A wrong type for the id list only empties it, while a wrong type for the token or the new-user
  // flag rejects the whole reply.
  EXPECT_TRUE(parseLoginResponse(envelope({{"vless_user_id", 5}})).vlessUserId.empty());
  EXPECT_THROW(parseLoginResponse(envelope({{"user_token", 5}})), std::runtime_error);
  EXPECT_THROW(parseLoginResponse(envelope({{"new_user", "yes"}})), std::runtime_error);
  auto noEnvelope = envelope({});
  // A missing HTTP status throws, but a missing code still parses and shows up as a failed step.
  noEnvelope.erase("http_status");
  EXPECT_THROW(parseLoginResponse(noEnvelope), std::runtime_error);
  auto noCode = envelope({});
  noCode.erase("code");
  EXPECT_FALSE(stepSucceeded(parseLoginResponse(noCode).head)) << "an absent code is a failure";
}

TEST(TvQrPoll, StatusesAndLoginObject) {
  EXPECT_EQ(parseTvQrStatus("precheck_fail"), TvQrStatus::precheckFail);
  // The status is trimmed but matched with its letter case, so "Confirmed" is unknown and falls
  // back to expired.
  EXPECT_EQ(parseTvQrStatus("Confirmed"), TvQrStatus::expired);
  EXPECT_EQ(parseTvQrStatus(""), TvQrStatus::expired);
  EXPECT_EQ(parseTvQrStatus(" scanned "), TvQrStatus::scanned);
  auto poll = parseTvQrPollResponse(envelope({{"status", "confirmed"},
                                              {"login", {{"user_token", "secret-token"}, {"user_id", 9}}},
                                              {"login_type", "apple"}}));
  EXPECT_EQ(poll.status, TvQrStatus::confirmed);
  ASSERT_TRUE(poll.login.has_value());
  EXPECT_EQ(poll.login->userToken, "secret-token");
  EXPECT_EQ(poll.login->userId, 9);
  EXPECT_EQ(poll.loginType, LoginType::apple);
  // The log line tells only that a login object was present, which keeps the token out of the
  // logs.
  EXPECT_EQ(poll.logText().find("secret"), std::string::npos);
  EXPECT_EQ(poll.logText(),
            R"({"code":0,"status":"confirmed","has_login":true,"login_type":"apple","login_types":null})");
}

TEST(EmailVerifyReply, Fields) {
  // The expiry arrives in seconds and is held in milliseconds, so 1'760'000'000 is read back
  // multiplied by 1000.
  auto r = parseEmailVerifyResponse(envelope({{"verify_id", 77}, {"expire", 1'760'000'000},
                                              {"login_types", OrderedJson::array({"email", "google"})}}));
  EXPECT_EQ(r.verifyId, 77);
  EXPECT_EQ(r.expire, 1'760'000'000'000);
  EXPECT_EQ(r.loginTypes, (std::vector<LoginType>{LoginType::email, LoginType::googleplay}));
}

}  // namespace
}  // namespace tavo::ui::account
