/*
 * Process-wide settings kept as atomically swapped pointers, where null means not set; the loads
 * turn null back into kUnknown, nullopt or a null text.
 */
#include "engine/infra/base/settings.hpp"

#include <arpa/inet.h>

namespace corvel::infra {

std::string LocalAddress::text() const {
  // Zero-filled, so a failed conversion yields an empty string.
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

EngineSettings& EngineSettings::global() {
  static EngineSettings settings;
  return settings;
}

// The match is exact and case-sensitive: "WiFi" gives kOther, not kUnknown.
std::uint8_t net_type_from_text(std::string_view text) {
  if (text == "cellular") return kCellular;
  if (text == "ethernet") return kEthernet;
  if (text == "wifi") return kWifi;
  return kOther;
}

void EngineSettings::store_net_type(std::uint8_t code) {
  if (code == kUnknown) {
    net_type_.store(nullptr);
  } else {
    net_type_.store(std::make_shared<const std::uint8_t>(code));
  }
}

std::uint8_t EngineSettings::load_net_type() const {
  auto v = net_type_.load();
  return v ? *v : static_cast<std::uint8_t>(kUnknown);
}

void EngineSettings::store_capture_url(SharedText url) {
  // Null and empty both clear the setting, so an empty text is never stored here.
  if (!url || url->empty()) {
    capture_url_.store(nullptr);
  } else {
    capture_url_.store(std::move(url));
  }
}

SharedText EngineSettings::load_capture_url() const {
  return capture_url_.load();
}

std::optional<std::chrono::milliseconds> EngineSettings::load_client_duration() const {
  auto v = client_duration_.load();
  if (!v) return std::nullopt;
  return *v;
}

void EngineSettings::reset() {
  // Three separate stores, so a concurrent reader may see some settings cleared and others not
  // yet.
  net_type_.store(nullptr);
  capture_url_.store(nullptr);
  client_duration_.store(nullptr);
}

}  // namespace corvel::infra
