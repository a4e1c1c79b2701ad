/*
 * Pins the exact output of the masking helpers and of the log passes built around them. Where the
 * masked form is fixed, the test compares whole strings; elsewhere it checks that the secret is
 * gone and the useful context is still there. The last test covers the length limits for log text.
 */
#include "ui/shell/redaction.hpp"

#include <gtest/gtest.h>

using namespace tavo::ui;

TEST(Redaction, MaskFunctionsTable) {
  struct Case {
    std::string (*fn)(std::string_view);
    const char* in;
    const char* want;
  } cases[] = {
      {maskMiddle, "abc", "***"},
      {maskMiddle, "abcd", "ab*d"},
      {maskMiddle, "abcdef", "a*c**f"},
      {maskMiddle, "localhost", "lo**l**st"},
      {maskMiddle, "0123456789abcdef", "01*****78*****ef"},
      {maskMiddle, "", ""},
      {maskIpv4, "192.168.10.200", "1**.***.**.2**"},
      {maskIpv6, "2001:db8::1", "20**:db*::1*"},
      {maskLabel, "ab", "**"},
      {maskLabel, "abcd", "a**d"},
      {maskLabel, "example", "ex***le"},
      {maskHostName, "www.example.com", "www.ex***le.c*m"},
      {maskHostName, "api1.tavo.io", "api1.t**o.**"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.want) << c.in;
}

TEST(Redaction, LogTextPasses) {
  const auto url = redactLogText("GET https://api.example.com/v1?token=abcdefgh&x=1 done");
  EXPECT_EQ(url.find("example"), std::string::npos) << url;
  EXPECT_EQ(url.find("abcdefgh"), std::string::npos) << url;
  EXPECT_EQ(url.substr(0, 12), "GET https://");
  EXPECT_EQ(redactLogText("peer 10.1.2.3:443 ok"), "peer 1*.*.*.*:443 ok");
  // Three dotted numbers are not an IPv4 address, so versions stay readable.
  EXPECT_EQ(redactLogText("version 1.2.3 ok"), "version 1.2.3 ok");
  EXPECT_EQ(redactLogText("{\"token\": \"secret-value\"}").find("secret-value"), std::string::npos);
  EXPECT_EQ(redactLogText("id deadbeefdeadbeef1234"), "id de*******ea*******34");
  EXPECT_EQ(redactNodeFields("x-device-id: 0123456789"), "x-device-id: 01**4***89");
  EXPECT_EQ(redactNodeFields("{type: vless, port: 443, ip: 8.8.4.4}"), "{type: vless, port: ***, ip: *.*.*.*}");
}

TEST(Redaction, PersonalDataNeverReachesTheNetworkLog) {
  std::string got;
  setNetworkLogWriter([&](const std::string& l) { got = l; });
  writeNetworkLog("sign-in alice@example.com verify_code=482913 device_id=dev-77 user_token: tk-9");
  for (const char* secret : {"alice@example.com", "482913", "dev-77", "tk-9"})
    EXPECT_EQ(got.find(secret), std::string::npos) << secret << " in " << got;
  EXPECT_NE(got.find("<email>"), std::string::npos);
  // The writer refers to the local string got, so it has to be removed before that string goes out
  // of scope.
  setNetworkLogWriter(nullptr);
}

TEST(Redaction, TruncationKeepsExactLength) {
  const std::string s(5000, 'a');
  const auto t = truncateForLog(s, 1000);
  EXPECT_EQ(t.size(), 1000u);
  // The marker counts 5000 - 1000 = 4000 and itself fits inside the 1000 characters.
  EXPECT_NE(t.find("<(truncated 4000 chars)>"), std::string::npos);
  std::string cjk;
  for (int i = 0; i < 50; ++i) cjk += "中";
  // The limit counts characters, not UTF-8 bytes: ten of these take 30 bytes. No marker appears at
  // so small a limit.
  EXPECT_EQ(truncateForLog(cjk, 10), "中中中中中中中中中中");
  EXPECT_EQ(truncateLogLines(""), "");
}
