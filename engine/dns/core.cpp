/*
 * Formats error kinds, durations and raw bytes as text for log lines and error messages. The
 * functions keep no state.
 */
#include "engine/dns/core.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace corvel::dns {

std::string_view kind_text(ErrorKind k) {
  switch (k) {
    case ErrorKind::Other:
      return "other error";
    case ErrorKind::InvalidData:
      return "invalid data";
    case ErrorKind::PermissionDenied:
      return "permission denied";
    case ErrorKind::HostUnreachable:
      return "host unreachable";
    case ErrorKind::NetworkUnreachable:
      return "network unreachable";
    case ErrorKind::TimedOut:
      return "timed out";
    case ErrorKind::UnexpectedEof:
      return "unexpected end of file";
    case ErrorKind::WriteZero:
      return "write zero";
  }
  // Reached only by a value outside the enumerators, which gets the same text as Other.
  return "other error";
}

// Picks the largest unit that gives a whole part of at least 1. Negative durations count as zero
// and print "0ns".
std::string duration_text(std::chrono::nanoseconds d) {
  long long ns = d.count();
  if (ns < 0) ns = 0;
  auto fmt = [](long long whole, long long frac, int digits, const char* unit) {
    std::string out = std::to_string(whole);
    if (frac) {
      char buf[16];
      // Leading zeros keep the fraction's place value: 1050000 ns has remainder 50000, padded to
      // "050000" and trimmed to "05", giving "1.05ms" rather than "1.5ms".
      std::snprintf(buf, sizeof buf, "%0*lld", digits, frac);
      std::string f(buf);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + unit;
  };
  if (ns >= 1000000000LL) return fmt(ns / 1000000000LL, ns % 1000000000LL, 9, "s");
  if (ns >= 1000000LL) return fmt(ns / 1000000LL, ns % 1000000LL, 6, "ms");
  if (ns >= 1000LL) return fmt(ns / 1000LL, ns % 1000LL, 3, "\xC2\xB5s");
  return std::to_string(ns) + "ns";
}

std::string byte_list_text(const uint8_t* p, size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += std::to_string(p[i]);
  }
  return out + "]";
}

}  // namespace corvel::dns
