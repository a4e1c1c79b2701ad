/*
 * Hands an address to the platform opener only once its scheme has passed, and reports a refusal
 * or a failed attempt through a notice and a false result. launchUrlSafely asks urlSchemeAllowed
 * first, so it does not pass the opener an address which that check refuses.
 */
#include "ui/settings/desktop/url_launcher.hpp"

#include <algorithm>
#include <cctype>
#include <exception>

#include "ui/shell/logger.hpp"

namespace tavo::ui::settings {

bool urlSchemeAllowed(const std::string& url) {
  const auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string scheme = url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "mailto") return colon + 1 < url.size();
  if (scheme != "https" && scheme != "http") return false;
  // A web address names a host: "//" and at least one character after it.
  return url.compare(colon + 1, 2, "//") == 0 && url.size() > colon + 3;
}

bool UrlLauncher::launchUrlSafely(const std::string& url) {
  auto tip = [this, &url](const char* key) {
    if (notice_) notice_(key, url);
  };
  // A mailto address skips canOpen, so open alone decides whether it works.
  const bool mailto = url.size() >= 7 && std::equal(url.begin(), url.begin() + 7, "mailto:", [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) == b;
                      });
  // An address of another scheme is treated as one the platform cannot open.
  if (!urlSchemeAllowed(url) || (!mailto && !opener_.canOpen(url))) {
    tip("unable_to_launch_url");
    return false;
  }
  try {
    if (opener_.open(url)) return true;
    tip("failed_to_launch_url");
    return false;
  } catch (const std::exception& e) {
    tip("failed_to_launch_url");
    logError("[UrlLauncher] launchUrl error", e.what());
    return false;
  }
}

}  // namespace tavo::ui::settings
