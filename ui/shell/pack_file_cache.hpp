#pragma once
// The language packs' file cache: the downloaded bytes of each pack address, kept as one file
// per address in a private directory. A file's name is the SHA-256 of the address in
// hexadecimal plus the extension, so no part of the address ever reaches a path.
#include <cstddef>
#include <optional>
#include <string>

#include "ui/shell/localisation.hpp"

namespace tavo::ui {

class UrlFileCache : public PackFileCache {
 public:
  // Files larger than this are neither stored nor read back.
  static constexpr std::size_t kMaxFileBytes = 16u << 20;
  // dir is created (owner-only) on the first store when it does not exist.
  UrlFileCache(std::string dir, std::string extension = "json");
  std::optional<std::string> get(const std::string& url) override;
  // Replaces the address's file atomically (a new file renamed over the old one), mode 0600.
  bool put(const std::string& url, const std::string& bytes, const std::string& etag) override;
  // The file that holds an address's bytes.
  std::string pathFor(const std::string& url) const;

 private:
  std::string dir_;
  std::string extension_;
};

}  // namespace tavo::ui
