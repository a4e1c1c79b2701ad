// Text forms of DNS values: type and class mnemonics, response-code names,
// addresses, display forms of messages and records, and record data in
// zone-file syntax.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/dns/message.hpp"

namespace tavo::dns {

// The standard mnemonic of a record type ("A", "AAAA", "HTTPS"...), or nothing.
std::optional<std::string_view> type_mnemonic(uint16_t type);
// Mnemonic, or "Unknown(N)" for a type without one.
std::string type_text(uint16_t type);
// The type of an upper-case mnemonic, exactly as written in presentation form.
std::optional<uint16_t> type_from_mnemonic(std::string_view text);

// "IN", "CH", "HS", "NONE", "ANY", or nothing.
std::optional<std::string_view> class_mnemonic(uint16_t cls);
std::optional<uint16_t> class_from_mnemonic(std::string_view text);

// "NoError", "FormErr", "ServFail", "NXDomain", "NotImp", "Refused"... or "Unknown(N)".
std::string rcode_text(uint16_t rcode);

std::string ipv4_text(const Ipv4& a);
std::string ipv6_text(const Ipv6& a);
std::optional<Ipv4> parse_ipv4(std::string_view text);
std::optional<Ipv6> parse_ipv6(std::string_view text);

// Display forms used in log lines.
std::string rdata_text(uint16_t type, const RData& d);
std::string record_text(const Record& r);
std::string records_text(const std::vector<Record>& rs);  // "[r1, r2]"
std::string message_text(const Message& m);

// Parses record data of the given type from zone-file text: quoted strings and
// words are data tokens, a parenthesised list gives its members, blanks and
// line ends are ignored; any other token (a "$" directive, the "@" origin sign)
// fails. Names are taken as absolute. Nothing when the text does not parse or
// the type has no zone syntax here.
std::optional<RData> parse_rdata_text(uint16_t type, std::string_view text);

}  // namespace tavo::dns
