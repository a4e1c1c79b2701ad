// Cutting a console line into tokens at runs of Unicode white space.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::infra::console {

// Pulls tokens one at a time; tokens nobody pulls are ignored.
class TokenReader {
 public:
  explicit TokenReader(std::string_view text) : text_(text) {}
  std::optional<std::string> next();
  // Every remaining token.
  std::vector<std::string> rest();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t cp);
bool valid_utf8(std::string_view s);

}  // namespace corvel::infra::console
