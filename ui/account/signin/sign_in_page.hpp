#pragma once
// The sign-in page's small rules: the method used last (its marker) and the terms-and-privacy
// line built around its two links.
#include <optional>
#include <string>

#include "ui/shell/models.hpp"

namespace tavo::ui::account {

// The stored last method (its position in email, googleplay, apple); none for no value or one
// out of range.
std::optional<LoginType> lastUsedLoginType(std::optional<int> stored);

// The line reads: before, the terms link, between, the privacy link, after. From the translated
// "login_privacy" when it names "{terms}" before "{privacy}"; otherwise from the translated
// "terms_privacy_agreement" followed by the links joined by " & " and a closing ".".
struct PrivacyLine {
  std::string before, between, after;
};
PrivacyLine privacyAgreementLine(const std::string& loginPrivacy, const std::string& termsPrivacyAgreement);

}  // namespace tavo::ui::account
