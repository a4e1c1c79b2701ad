// URLs, query strings and header lists of service requests.
#pragma once

#include "core/transport/types.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tavo::transport {

struct ParsedUrl {
  std::string scheme;  // lower case, may be empty
  std::optional<std::string> userinfo;
  std::string host;  // lower case; empty without authority
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  bool has_authority = false;
};

std::optional<ParsedUrl> parse_url(std::string_view text);
// parse_url with a non-empty scheme; a port equal to the scheme's default is dropped.
std::optional<ParsedUrl> parse_absolute_url(std::string_view text);
// Reference resolution (RFC 3986 section 5.2) with dot-segment removal.
std::optional<ParsedUrl> resolve_url(const ParsedUrl& base, std::string_view reference);
std::string remove_dot_segments(std::string_view path);
// Writes the URL again: scheme ":", "//" authority when present, path, query, fragment.
std::string format_url(const ParsedUrl& url);
Pairs parse_query(std::string_view query);

std::string form_encode(std::string_view text);
std::string encode_query(const Pairs& pairs);

void push_header(Pairs& list, std::string_view name, std::string_view value, bool include = true);
void set_header(Pairs& list, std::string_view name, std::string_view value);

// Text helpers.
std::string trim(std::string_view s);
std::string ascii_lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
// Replaces invalid UTF-8 sequences by U+FFFD.
std::string sanitize_utf8(std::string_view s);
bool valid_utf8(std::string_view s);

}  // namespace tavo::transport
