/*
 * Orders and names the sign-in methods of an account that already exists and builds the text and
 * data for choosing between them. accountExistsOffer filters a failed sign-in down to an address
 * and a sorted method list, and describeAccountExists turns such a list into one translated
 * sentence. The key lookups return fixed translation keys, not display text, and nothing here
 * keeps state.
 */
#include "ui/account/signin/account_exists.hpp"

#include <algorithm>

namespace tavo::ui::account {

namespace {
int rank(LoginType t) {
  switch (t) {
    case LoginType::apple: return 0;
    case LoginType::googleplay: return 1;
    case LoginType::email: return 2;
  }
  // Reached only by a value outside the three cases, which then sorts last.
  return 3;
}
}  // namespace

std::vector<LoginType> sortLoginTypes(std::vector<LoginType> types) {
  // Sorting reorders but removes nothing, so a method listed twice stays listed twice.
  std::stable_sort(types.begin(), types.end(), [](LoginType a, LoginType b) { return rank(a) < rank(b); });
  return types;
}

const char* loginLongNameKey(LoginType t) {
  switch (t) {
    case LoginType::apple: return "apple_sign_in";
    case LoginType::googleplay: return "google_sign_in";
    case LoginType::email: return "email_sign_in";
  }
  return "email_sign_in";
}

const char* loginShortNameKey(LoginType t) {
  switch (t) {
    case LoginType::apple: return "apple";
    case LoginType::googleplay: return "google";
    case LoginType::email: return "email";
  }
  return "email";
}

const char* continueLabelKey(LoginType t) {
  switch (t) {
    case LoginType::apple: return "continue_with_apple";
    case LoginType::googleplay: return "continue_with_google";
    case LoginType::email: return "continue_with_email";
  }
  return "continue_with_email";
}

std::string describeAccountExists(LoginType current, const std::vector<LoginType>& existing, const std::string& email,
                                  const TranslateText& translate) {
  const std::string currentName = translate(loginShortNameKey(current), {});
  // A single method goes through its own sentence, without the joiner. An empty list would take
  // the other path and leave switch_targets empty.
  if (existing.size() == 1)
    return translate("account_already_exists_description_single",
                     {{"email", email},
                      {"switch_sign_in_name", translate(loginLongNameKey(existing.front()), {})},
                      {"current_login_name", currentName}});
  const std::string joiner = " " + translate("login_method_or", {}) + " ";
  std::string targets;
  for (LoginType t : sortLoginTypes(existing)) {
    // The joiner goes in only before the second and later names, so the text neither starts nor
    // ends with it.
    if (!targets.empty()) targets += joiner;
    targets += translate(loginLongNameKey(t), {});
  }
  return translate("account_already_exists_description_multiple",
                   {{"email", email}, {"switch_targets", targets}, {"current_login_name", currentName}});
}

std::optional<AccountExistsOffer> accountExistsOffer(const LoginResult& r) {
  // The object check comes first because the lookups below need named fields.
  if (r.success || r.message != "account_exists" || !r.data.is_object()) return std::nullopt;
  const auto email = r.data.find("email");
  if (email == r.data.end() || !email->is_string() || email->get<std::string>().empty()) return std::nullopt;
  const auto list = r.data.find("existing_login_types");
  if (list == r.data.end()) return std::nullopt;
  const auto types = parseLoginTypes(*list);
  if (!types || types->empty()) return std::nullopt;
  return AccountExistsOffer{email->get<std::string>(), sortLoginTypes(*types)};
}

}  // namespace tavo::ui::account
