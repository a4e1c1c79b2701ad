#pragma once
// The safe URL opener: only https, http and mailto addresses are handed to the platform (any
// other scheme is refused as one the platform cannot open); failures show the tip notice with
// the address and never reach the caller.
#include <functional>
#include <string>

#include "ui/shell/models.hpp"

namespace tavo::ui::settings {

// What the desktop can do with an address.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual bool canOpen(const std::string& url) = 0;
  // False when the platform reports a failure; may throw.
  virtual bool open(const std::string& url) = 0;
};

// https, http or mailto (scheme without regard to case), nothing else.
bool urlSchemeAllowed(const std::string& url);

class UrlLauncher {
 public:
  // notice gets the tip's text key and the address ("unable_to_launch_url" or
  // "failed_to_launch_url").
  UrlLauncher(UrlOpener& opener, std::function<void(const std::string& key, const std::string& url)> notice)
      : opener_(opener), notice_(std::move(notice)) {}
  // True when the address was opened.
  bool launchUrlSafely(const std::string& url);

 private:
  UrlOpener& opener_;
  std::function<void(const std::string&, const std::string&)> notice_;
};

}  // namespace tavo::ui::settings
