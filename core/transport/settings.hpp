// Where the transport's settings come from: one JSON configuration file (path in
// TAVO_CORE_CONFIG, default /etc/tavo/core.json), its keys at the top level or in
// a "core" object. Missing keys keep the defaults; there is no built-in key.
//   "reality_public_key"       43 characters of unpadded URL-safe base64
//   "reality_short_id"         16 hexadecimal digits
//   "vless_user_id"            32 hexadecimal digits, dashes allowed
//   "api_pseudo_host", "api_pseudo_port", "probe_domain", "probe_quic_server_name",
//   "yamux_pseudo_host", "check_host"
//   "host_call_timeout_ms"     how long a tunnel, rules or VPN host call may go unanswered
#pragma once

#include <string>

#include "core/transport/types.hpp"

namespace tavo::transport {

// Reads the values present in the text into `out`; false with an error text when the
// text is not a JSON object or a value has the wrong form (then `out` is unchanged).
bool parse_transport_settings(const std::string& json_text, TransportSettings& out, std::string* error);

// The settings of the configuration file, or the defaults when there is none. A file that
// cannot be used is reported through `error` and gives the defaults.
TransportSettings load_transport_settings(std::string* error = nullptr);

}  // namespace tavo::transport
