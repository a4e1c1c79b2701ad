// Engine-wide settings that arrive through the C interface at any time and are
// read by engine tasks on other threads. Each cell holds an immutable shared
// value replaced whole; loads never block.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvel::infra {

enum NetType : std::uint8_t { kWifi = 0, kCellular = 1, kEthernet = 2, kOther = 3, kUnknown = 4 };

// A local address with its family (each engine keeps the one it was given in
// a cell of its own: two engines in one process never share it).
struct LocalAddress {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // v4 uses the first four
  std::string text() const;
  bool operator==(const LocalAddress&) const = default;
};

using SharedText = std::shared_ptr<const std::string>;

class EngineSettings {
 public:
  static EngineSettings& global();

  void store_net_type(std::uint8_t code);
  std::uint8_t load_net_type() const;

  void store_capture_url(SharedText url);  // null or empty: capture off
  SharedText load_capture_url() const;

  // The proxy clients' keep time, read when routing rules are applied; the
  // settings start without one (the rules then use their default).
  std::optional<std::chrono::milliseconds> load_client_duration() const;

  void reset();  // tests

 private:
  std::atomic<std::shared_ptr<const std::uint8_t>> net_type_;
  std::atomic<std::shared_ptr<const std::string>> capture_url_;
  std::atomic<std::shared_ptr<const std::chrono::milliseconds>> client_duration_;
};

std::uint8_t net_type_from_text(std::string_view text);

}  // namespace corvel::infra
