// The account-exists chooser's order, texts and offer.
#include "ui/account/signin/account_exists.hpp"

#include <gtest/gtest.h>

namespace tavo::ui::account {
namespace {

// Keys come back as "[key]" and parameters as "key{name=value,...}", so the test sees which
// texts were asked for with which values.
std::string fakeTranslate(const std::string& key, const TextParams& params) {
  // A key without parameters gets brackets, so a translated name nested inside another text's
  // parameters stays recognizable in the result.
  if (params.empty()) return "[" + key + "]";
  std::string out = key + "{";
  for (std::size_t i = 0; i < params.size(); ++i) out += (i ? "," : "") + params[i].first + "=" + params[i].second;
  return out + "}";
}

// The wanted order is the reverse of the stored positions (email 0, googleplay 1, apple 2), so
// sorting by the plain enum value would fail here. The list of one and the empty list must come
// back unchanged.
TEST(AccountExists, MethodsSortAppleGoogleEmail) {
  using L = LoginType;
  const struct {
    std::vector<L> in, want;
  } cases[] = {
      {{L::email, L::googleplay, L::apple}, {L::apple, L::googleplay, L::email}},
      {{L::email, L::apple}, {L::apple, L::email}},
      {{L::googleplay}, {L::googleplay}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sortLoginTypes(c.in), c.want);
}

// One existing method asks for the "_single" text with switch_sign_in_name; two ask for
// "_multiple" with switch_targets, joined by the translated "login_method_or" between spaces. The
// method being used now appears under its short name ("email"), the ones to switch to under their
// long names ("google_sign_in"). As fakeTranslate writes parameters in the order given, that order
// is checked too.
TEST(AccountExists, DescriptionNamesOneMethodOrJoinsSeveralInMethodOrder) {
  EXPECT_EQ(describeAccountExists(LoginType::email, {LoginType::googleplay}, "a@b.co", fakeTranslate),
            "account_already_exists_description_single{email=a@b.co,switch_sign_in_name=[google_sign_in],"
            "current_login_name=[email]}");
  // Sent Google before Apple: still named Apple first.
  EXPECT_EQ(describeAccountExists(LoginType::email, {LoginType::googleplay, LoginType::apple}, "a@b.co", fakeTranslate),
            "account_already_exists_description_multiple{email=a@b.co,switch_targets=[apple_sign_in] [login_method_or] "
            "[google_sign_in],current_login_name=[email]}");
  // With Apple as the current method, email is sent first but named after Google.
  EXPECT_EQ(describeAccountExists(LoginType::apple, {LoginType::email, LoginType::googleplay}, "x@y.io", fakeTranslate),
            "account_already_exists_description_multiple{email=x@y.io,switch_targets=[google_sign_in] [login_method_or] "
            "[email_sign_in],current_login_name=[apple]}");
}

TEST(AccountExists, LabelsOfEachMethod) {
  // EXPECT_STREQ compares the characters; comparing the returned pointers would prove nothing
  // about the text.
  EXPECT_STREQ(continueLabelKey(LoginType::apple), "continue_with_apple");
  EXPECT_STREQ(continueLabelKey(LoginType::googleplay), "continue_with_google");
  EXPECT_STREQ(continueLabelKey(LoginType::email), "continue_with_email");
  EXPECT_STREQ(loginShortNameKey(LoginType::googleplay), "google");
  EXPECT_STREQ(loginLongNameKey(LoginType::apple), "apple_sign_in");
}

TEST(AccountExists, OfferOnlyForAnAccountExistsResultWithAddressAndMethods) {
  auto result = [](std::string message, OrderedJson data) {
    LoginResult r;
    r.message = std::move(message);
    r.data = std::move(data);
    return r;
  };
  // The number 2 in the list is skipped without spoiling the offer, and the service's "google"
  // becomes LoginType::googleplay. The three methods left come out sorted, though they were sent
  // with email first.
  const auto offer = accountExistsOffer(
      result("account_exists", {{"email", "a@b.co"}, {"existing_login_types", {"email", 2, "google", "apple"}}}));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->email, "a@b.co");
  EXPECT_EQ(offer->existing, (std::vector<LoginType>{LoginType::apple, LoginType::googleplay, LoginType::email}));

  // Each entry spoils one condition: an empty address, an empty method list, a list with just an
  // unknown method, no list, an address that isn't a string, another message, and data that is an
  // array instead of an object.
  const LoginResult none[] = {
      result("account_exists", {{"email", ""}, {"existing_login_types", {"apple"}}}),
      result("account_exists", {{"email", "a@b.co"}, {"existing_login_types", OrderedJson::array()}}),
      result("account_exists", {{"email", "a@b.co"}, {"existing_login_types", {"fax"}}}),
      result("account_exists", {{"email", "a@b.co"}}),
      result("account_exists", {{"email", 7}, {"existing_login_types", {"apple"}}}),
      result("code_expired", {{"email", "a@b.co"}, {"existing_login_types", {"apple"}}}),
      result("account_exists", OrderedJson::array()),
  };
  for (const auto& r : none) EXPECT_FALSE(accountExistsOffer(r)) << r.data.dump();
}

}  // namespace
}  // namespace tavo::ui::account
