// The sign-in page's last-used marker and its terms-and-privacy line.
#include "ui/account/signin/sign_in_page.hpp"

#include <gtest/gtest.h>

namespace tavo::ui::account {
namespace {

TEST(SignInPage, LastUsedMethodFromItsStoredPosition) {
  EXPECT_EQ(lastUsedLoginType(std::nullopt), std::nullopt);
  EXPECT_EQ(lastUsedLoginType(0), LoginType::email);
  EXPECT_EQ(lastUsedLoginType(1), LoginType::googleplay);
  EXPECT_EQ(lastUsedLoginType(2), LoginType::apple);
  EXPECT_EQ(lastUsedLoginType(3), std::nullopt);
  EXPECT_EQ(lastUsedLoginType(-1), std::nullopt);
}

TEST(SignInPage, PrivacyLineAroundItsLinksOrTheFallback) {
  const struct {
    std::string loginPrivacy;
    std::string before, between, after;
  } cases[] = {
      {"By continuing you accept the {terms} and the {privacy}.", "By continuing you accept the ", " and the ", "."},
      {"{terms}{privacy}", "", "", ""},
      {"Accept {terms}, {privacy} and {terms}", "Accept ", ", ", " and {terms}"},
      // Falls back: no privacy link, privacy first, no placeholders at all.
      {"Accept the {terms}.", "I agree to ", " & ", "."},
      {"{privacy} then {terms}", "I agree to ", " & ", "."},
      {"", "I agree to ", " & ", "."},
  };
  for (const auto& c : cases) {
    const auto line = privacyAgreementLine(c.loginPrivacy, "I agree to ");
    EXPECT_EQ(line.before, c.before) << c.loginPrivacy;
    EXPECT_EQ(line.between, c.between) << c.loginPrivacy;
    EXPECT_EQ(line.after, c.after) << c.loginPrivacy;
  }
}

}  // namespace
}  // namespace tavo::ui::account
