/*
 * Turns stored, translated or scrolled values into what the sign-in page shows, with a fallback
 * for input it can't use; the functions are independent and keep no state, so the caller hands in
 * the hint's previous opacity.
 */
#include "ui/account/signin/sign_in_page.hpp"

#include <algorithm>
#include <cmath>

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

double introHintOpacity(double page, double previous) {
  // Written as a negation so that NaN, which fails every comparison, also keeps the previous
  // value.
  if (!(page <= 1)) return previous;  // beyond slide 1 (or no position): as it was
  return std::clamp(1 - 1.8 * page, 0.0, 1.0);
}

int introAdvanceTarget(double page, int slides) {
  const double p = std::isfinite(page) ? page : 0;
  // Page 0.6 rounds to 1 and gives 2; with no slides the upper bound is 0, not -1.
  return std::clamp(static_cast<int>(std::lround(p)) + 1, 0, std::max(0, slides - 1));
}

}  // namespace tavo::ui::account
