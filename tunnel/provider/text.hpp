// Small text and byte helpers of the provider: Base64 as the provider's stored values use
// it, trimming, the IPv4 checks and the 6to4 mapping of the tunnel address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/encoding/base64.hpp"

namespace tavo::tunnel {

using Bytes = std::vector<std::uint8_t>;

// Stored values are written in the standard alphabet with padding, no line breaks.
using tavo::encoding::base64_encode;
// Characters outside the alphabet (and "=") are skipped; what is left must be a whole
// number of 4-character groups with padding only at the end. Nothing when it is not.
std::optional<Bytes> base64_decode_ignoring_unknown(std::string_view text);

// White space and line breaks trimmed at both ends.
std::string trim(std::string_view text);
bool valid_utf8(std::string_view text);
// The text with invalid UTF-8 sequences replaced (U+FFFD).
std::string repair_utf8(std::string_view text);
// A new random UUID in its 36-character upper-case form.
std::string uuid_upper();
// inet_pton for the IPv4 family.
bool validate_ip_address_text(const std::string& text);
// "2002:XXXX:XXXX::1" for a dotted IPv4 text, nothing when it has no such mapping.
std::optional<std::string> map_ipv4_to_ipv6(std::string_view text);

}  // namespace tavo::tunnel
