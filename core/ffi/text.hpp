// Reading texts, lists and byte strings that App passes in as {pointer, length}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ffi/tavo_ffi.h"

namespace tavo::ffi {

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string lossy_utf8(const uint8_t* ptr, uint64_t len);
inline std::string read_text(const TavoText& t) { return lossy_utf8(t.ptr, t.len); }
inline std::string read_text(const uint8_t* p, uint64_t n) { return lossy_utf8(p, n); }
std::vector<std::string> read_text_list(const TavoText* items, uint64_t count);
std::string read_bytes(const uint8_t* ptr, uint64_t len);

std::string trim(std::string_view s);
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Full Unicode case mappings (root locale), for names compared without regard to case.
std::string unicode_lower(std::string_view s);
std::string unicode_upper(std::string_view s);

}  // namespace tavo::ffi
