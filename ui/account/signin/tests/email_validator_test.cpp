/*
 * Checks isValidEmail against a table of single rules and then at its total length limit. Both
 * tests build long addresses from repeated letters, so that just the length under test can decide
 * the result.
 */
#include "ui/account/signin/email_validator.hpp"

#include <gtest/gtest.h>

namespace tavo::ui::account {
namespace {

TEST(IsValidEmail, Table) {
  // 63 and 64 letters lie on either side of a domain label's limit, 64 and 65 on either side of
  // the local part's.
  const std::string l63(63, 'a'), l64(64, 'a'), l65(65, 'a');
  struct Case {
    std::string text;
    bool valid;
  };
  // The non-ASCII literals are split after their escapes because a hex escape takes in every hex
  // digit that follows: "\xBC" directly before "cher" would swallow the c.
  const Case cases[] = {
      {"", false},
      {"me@example.com", true},
      {"me@example", false},                  // one label
      {"me@example.c", false},                // last label of one character
      {"me@example.c1", false},               // last label ends in a digit
      {"me@example.1c", true},                // starts with a digit, ends with a letter
      {"me@-example.com", false},
      {"me@example-.com", false},
      {"me@example..com", false},
      {"me@example.com.", false},
      {"me@" + l63 + ".com", true},
      {"me@" + l64 + ".com", false},
      {l64 + "@example.com", true},
      {l65 + "@example.com", false},
      {".me@example.com", false},
      {"me.@example.com", false},
      {"m..e@example.com", false},
      {"m.e+tag@example.com", true},
      {"!#$%&'*+-/=?^_`{|}~@example.com", true},
      {"\"quoted \\\" @ text\"@example.com", true},
      {"\"unclosed@example.com", false},
      {"me@[192.168.0.1]", true},
      {"me@[192.168.0.256]", false},
      {"me@[192.168.0]", false},
      {"me@[IPv6:2001:db8::1]", true},
      {"me@[IPv6:2001:db8:0:0:0:0:0:1]", true},
      {"me@[IPv6:2001:db8::1::2]", false},
      {"me@[IPv6:::ffff:192.168.0.1]", true},
      {"\xC3\xBC" "ser@b\xC3\xBC" "cher.de", true},  // non-ASCII in both parts
      {"me@exa mple.com", false},
      {"me example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidEmail(c.text), c.valid) << c.text;
}

TEST(IsValidEmail, LengthLimit) {
  // local 64 + "@" + domain built to reach exactly 254 code units.
  std::string domain;
  while (domain.size() + 65 + 60 < 254) domain += std::string(59, 'd') + ".";
  // The loop stops at three labels of 59 letters with their dots, 180 characters; this adds 5
  // letters and ".com", so the domain has 189 and the address 64 + 1 + 189 = 254.
  domain += std::string(254 - 65 - domain.size() - 4, 'e') + ".com";
  const std::string at254 = std::string(64, 'a') + "@" + domain;
  ASSERT_EQ(at254.size(), 254u);
  EXPECT_TRUE(isValidEmail(at254));
  // The x lengthens the first label to 60, still within its limit, so the total of 255 is the
  // reason for the refusal.
  EXPECT_FALSE(isValidEmail(std::string(64, 'a') + "@x" + domain));
}

}  // namespace
}  // namespace tavo::ui::account
