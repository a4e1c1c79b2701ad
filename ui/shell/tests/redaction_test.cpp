#include "ui/shell/redaction.hpp"

#include <gtest/gtest.h>

using tavo::ui::redactLogLine;

TEST(Redaction, MasksSecretsAndIdentities) {
  struct Case {
    const char* in;
    const char* mustNotContain;
  } cases[] = {
      {"login ok for alice@example.com", "alice@example.com"},
      {"x-user-token: abcdefSECRET123", "abcdefSECRET123"},
      {"{\"verify_code\":\"482913\"}", "482913"},
      {"device_id=0f8fad5b-d9cb-469f-a165-70867728950e", "70867728950e"},
      {"endpoint 203.0.113.7 slow", "203.0.113.7"},
      {"hash deadbeefdeadbeefdeadbeef", "deadbeefdeadbeefdeadbeef"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactLogLine(c.in).find(c.mustNotContain), std::string::npos) << c.in;
  EXPECT_EQ(redactLogLine("App start"), "App start");
}

TEST(Redaction, CutsLongLinesOnCharacterBoundaries) {
  std::string s;
  for (int i = 0; i < 200; ++i) s += "中";
  auto out = redactLogLine(s, 10);
  EXPECT_EQ(out, "中中中...");
}
