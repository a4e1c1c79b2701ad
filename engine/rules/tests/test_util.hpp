#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::rules::test {

// "DC 00 10 90" -> bytes
inline std::vector<std::uint8_t> hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  std::istringstream in{std::string(s)};
  std::string tok;
  while (in >> tok) out.push_back(static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)));
  return out;
}

inline std::string to_str(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

}  // namespace corvel::rules::test
