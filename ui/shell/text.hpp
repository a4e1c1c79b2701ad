#pragma once
// Small text helpers shared by the screens: codes and names compare trimmed and in ASCII lower
// case.
#include <string>
#include <string_view>

namespace tavo::ui {

// Without the ASCII white space at both ends.
std::string trimmedText(std::string_view s);
// ASCII letters in lower case, every other byte unchanged.
std::string lowerAscii(std::string_view s);
// A route or region code as compared: trimmed and in lower case.
std::string normaliseCode(std::string_view s);
// A URL query component: unreserved bytes (RFC 3986) kept, every other byte as %XX.
std::string percentEncode(std::string_view s);

}  // namespace tavo::ui
