/*
 * Turns JSON text into transport settings, all or nothing. The loader picks a path, starts from
 * default settings and hands the whole file to the parser, which works on a copy and writes it
 * back only after the last check. A bad value therefore never leaves a half-applied result.
 */
#include "core/transport/settings.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "lib/encoding/hex.hpp"

namespace tavo::transport {
namespace {

template <std::size_t N>
bool read_hex(const std::string& text, std::array<std::uint8_t, N>& out) {
  return tavo::encoding::hex_decode_into(text, out, "-");
}

bool base64url_key(const std::string& s) {
  // 32 bytes take 43 characters without padding, as 256 bits at 6 bits per character round up to
  // 43. Only length and alphabet are checked here; nothing is decoded.
  if (s.size() != 43) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

}  // namespace

bool parse_transport_settings(const std::string& json_text, TransportSettings& out, std::string* error) {
  auto fail = [&](std::string text) {
    if (error) *error = std::move(text);
    return false;
  };
  // With exceptions turned off, malformed text yields a discarded value instead of a throw.
  auto j = nlohmann::json::parse(json_text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("not a JSON object");
  const nlohmann::json* core = &j;
  // A "core" object replaces the top level completely: when it is present, keys beside it are
  // ignored, not merged.
  if (j.contains("core") && j["core"].is_object()) core = &j["core"];
  TransportSettings s = out;
  auto text = [&](const char* key, std::string& field) {
    if (!core->contains(key)) return true;
    const auto& v = (*core)[key];
    if (!v.is_string()) return false;
    field = v.get<std::string>();
    return true;
  };
  std::string key = s.reality_public_key;
  if (!text("reality_public_key", key)) return fail("reality_public_key is not text");
  if (core->contains("reality_public_key") && !base64url_key(key))
    return fail("reality_public_key is not 43 characters of unpadded URL-safe base64");
  s.reality_public_key = key;
  std::string hex;
  if (core->contains("reality_short_id")) {
    if (!text("reality_short_id", hex) || !read_hex(hex, s.reality_short_id))
      return fail("reality_short_id is not 16 hexadecimal digits");
  }
  if (core->contains("vless_user_id")) {
    if (!text("vless_user_id", hex) || !read_hex(hex, s.vless_user_id))
      return fail("vless_user_id is not 32 hexadecimal digits");
  }
  // The length check also runs for missing keys, so the value already in `out` must itself hold 1
  // to 255 characters.
  for (auto [name, field] : {std::pair{"api_pseudo_host", &s.api_pseudo_host},
                             std::pair{"probe_domain", &s.probe_domain},
                             std::pair{"probe_quic_server_name", &s.probe_quic_server_name},
                             std::pair{"yamux_pseudo_host", &s.yamux_pseudo_host},
                             std::pair{"check_host", &s.check_host}}) {
    if (!text(name, *field)) return fail(std::string(name) + " is not text");
    if (field->empty() || field->size() > 255) return fail(std::string(name) + " must hold 1 to 255 characters");
  }
  if (core->contains("api_pseudo_port")) {
    const auto& v = (*core)["api_pseudo_port"];
    // The JSON parser marks only non-negative integers as unsigned, so -1, 443.0 and "443" are all
    // refused before the range is tested.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() == 0 || v.get<std::uint64_t>() > 65535)
      return fail("api_pseudo_port is not a port number");
    s.api_pseudo_port = static_cast<std::uint16_t>(v.get<std::uint64_t>());
  }
  if (core->contains("host_call_timeout_ms")) {
    const auto& v = (*core)["host_call_timeout_ms"];
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() == 0 || v.get<std::uint64_t>() > 3600000)
      return fail("host_call_timeout_ms is not 1 to 3600000");
    s.host_call_timeout = Millis(v.get<std::uint64_t>());
  }
  out = s;
  return true;
}

TransportSettings load_transport_settings(std::string* error) {
  TransportSettings s;
  const char* path = std::getenv("TAVO_CORE_CONFIG");
  std::string file = path != nullptr && *path != '\0' ? path : "/etc/tavo/core.json";
  std::ifstream in(file);
  // A file that does not open counts as absent and leaves `error` untouched.
  if (!in) return s;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string why;
  // On failure `s` still holds the defaults, because the parser has not written to it.
  if (!parse_transport_settings(ss.str(), s, &why) && error) *error = file + ": " + why;
  return s;
}

}  // namespace tavo::transport
