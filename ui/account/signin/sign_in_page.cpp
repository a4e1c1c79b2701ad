#include "ui/account/signin/sign_in_page.hpp"

namespace tavo::ui::account {

std::optional<LoginType> lastUsedLoginType(std::optional<int> stored) {
  if (!stored || *stored < 0 || *stored > 2) return std::nullopt;
  return static_cast<LoginType>(*stored);
}

PrivacyLine privacyAgreementLine(const std::string& loginPrivacy, const std::string& termsPrivacyAgreement) {
  static const std::string terms = "{terms}", privacy = "{privacy}";
  const auto t = loginPrivacy.find(terms);
  const auto p = loginPrivacy.find(privacy);
  if (t != std::string::npos && p != std::string::npos && t < p && t + terms.size() <= p)
    return {loginPrivacy.substr(0, t), loginPrivacy.substr(t + terms.size(), p - t - terms.size()),
            loginPrivacy.substr(p + privacy.size())};
  return {termsPrivacyAgreement, " & ", "."};
}

}  // namespace tavo::ui::account
