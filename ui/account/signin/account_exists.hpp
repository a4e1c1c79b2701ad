#pragma once
// The account-exists chooser: when the address of a sign-in already has an account made with
// other methods, the user signs in with one of those or goes on with the method just tried.
// Methods are always offered Apple first, then Google, then e-mail.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/account/auth_records.hpp"
#include "ui/shell/localisation.hpp"

namespace tavo::ui::account {

std::vector<LoginType> sortLoginTypes(std::vector<LoginType> types);
// "apple_sign_in", "google_sign_in", "email_sign_in".
const char* loginLongNameKey(LoginType t);
// "apple", "google", "email".
const char* loginShortNameKey(LoginType t);
// "continue_with_apple", "continue_with_google", "continue_with_email".
const char* continueLabelKey(LoginType t);

using TranslateText = std::function<std::string(const std::string& key, const TextParams& params)>;
// The chooser's description: one existing method named by itself, several joined by the
// translated "login_method_or" in method order.
std::string describeAccountExists(LoginType current, const std::vector<LoginType>& existing, const std::string& email,
                                  const TranslateText& translate);

// What a failed sign-in offers the chooser: the address and the other methods (in method order),
// when the result is "account_exists" with a non-empty address and a non-empty method list.
struct AccountExistsOffer {
  std::string email;
  std::vector<LoginType> existing;
};
std::optional<AccountExistsOffer> accountExistsOffer(const LoginResult& r);

}  // namespace tavo::ui::account
