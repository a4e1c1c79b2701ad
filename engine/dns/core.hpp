// Shared building blocks of the engine's DNS side: I/O-style errors, log lines, clocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/async/clock.hpp"
#include "lib/dns/message.hpp"
#include "lib/log/log.hpp"

namespace corvel::dns {

namespace dns = tavo::dns;

using Bytes = std::vector<uint8_t>;

enum class ErrorKind {
  Other,
  InvalidData,
  PermissionDenied,
  HostUnreachable,
  NetworkUnreachable,
  TimedOut,
  UnexpectedEof,
  WriteZero,
};
// Fixed display text of each kind ("timed out", "host unreachable"...).
std::string_view kind_text(ErrorKind k);

struct DnsError {
  ErrorKind kind = ErrorKind::Other;
  std::string text;  // empty: the kind's own text
  std::string display() const { return text.empty() ? std::string(kind_text(kind)) : text; }
};

template <class T>
using Result = tavo::dns::Result<T, DnsError>;

// Reply bytes or an error.
class Outcome {
 public:
  Outcome(Bytes b) : v_(std::move(b)) {}
  Outcome(DnsError e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  const Bytes& bytes() const { return std::get<0>(v_); }
  Bytes& bytes() { return std::get<0>(v_); }
  const DnsError& error() const { return std::get<1>(v_); }

 private:
  std::variant<Bytes, DnsError> v_;
};

// ---------------------------------------------------------------- logging

// Through the one logging facade (lib/log).
using LogLevel = tavo::log::Level;
inline bool log_enabled(LogLevel level) {
  return tavo::log::enabled(level);
}
inline void log(LogLevel level, std::string_view target, std::string_view text) {
  tavo::log::write(level, target, text);
}

// Duration in the engine's log form: "259200s", "1.25ms", "3µs", "10ns".
std::string duration_text(std::chrono::nanoseconds d);
// "[1, 2, 3]"
std::string byte_list_text(const uint8_t* p, size_t n);

namespace target {
inline constexpr std::string_view kPipeline = "corvel_dns::pipeline";
inline constexpr std::string_view kHandler = "corvel_dns::pipeline::handler";
inline constexpr std::string_view kUpstream = "corvel_dns::pipeline::upstream";
inline constexpr std::string_view kFakeipAnswer = "corvel_dns::pipeline::fakeip";
inline constexpr std::string_view kValidator = "corvel_dns::validator";
inline constexpr std::string_view kStateFakeip = "corvel_state::fakeip";
inline constexpr std::string_view kStateDnscache = "corvel_state::dnscache";
inline constexpr std::string_view kDnsPolicy = "corvel_core::network::dns_policy";
inline constexpr std::string_view kStorage = "corvel_infra::storage";
}  // namespace target

// ---------------------------------------------------------------- clocks

// The process's injectable clock (lib/async): the engine's system clock in
// production, a virtual clock that tests move by hand.
using Clock = tavo::async::Clock;
using ManualClock = tavo::async::VirtualClock;
inline Clock& system_clock() {
  return tavo::async::system_clock();
}

}  // namespace corvel::dns
