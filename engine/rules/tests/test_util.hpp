/*
 * Helpers for tests: conversions between byte vectors and text, and a recorder that gathers log
 * lines through a scoped backend so that a test can search them.
 */
#pragma once

#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/rules/log.hpp"

namespace corvel::rules::test {

// "DC 00 10 90" -> bytes
inline std::vector<std::uint8_t> hex(std::string_view s) {
  // Tokens are split on whitespace and each gives one byte, so "DC 00" is two bytes; a token that
  // does not start as hex makes stoul throw.
  std::vector<std::uint8_t> out;
  std::istringstream in{std::string(s)};
  std::string tok;
  while (in >> tok) out.push_back(static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)));
  return out;
}

inline std::string to_str(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

// Collects the library's log lines ("<target> <text>") while it lives.
struct LogCapture {
  LogCapture()
      : backend(
            [this](LogLevel, std::string_view target, std::string_view text) {
              // The lock is shared with has(), so lines may be logged from other threads during a
              // search.
              std::lock_guard lock(mu);
              lines.push_back(std::string(target) + " " + std::string(text));
            },
            LogLevel::Debug) {}
  bool has(std::string_view fragment) {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.find(fragment) != std::string::npos) return true;
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
  tavo::log::ScopedBackend backend;  // last: installed once the lines exist
};

}  // namespace corvel::rules::test
