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

// The intro pager in front of the sign-in panel (three slides). The next-slide hint fades out over
// the first half of the swipe from slide 0 to 1 (1 − 1.8 × page, within 0..1) and keeps its last
// value beyond slide 1; page is the pager's position in slides.
double introHintOpacity(double page, double previous);
// Where the hint's advance goes: the nearest whole slide plus one, at most the last slide.
int introAdvanceTarget(double page, int slides = 3);

}  // namespace tavo::ui::account
