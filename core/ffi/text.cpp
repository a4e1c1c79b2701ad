/*
 * Turns pointer-and-length input into owned strings and offers trimming and case mapping on them.
 * Text goes through one UTF-8 decoder that cannot fail, and lists are decoded item by item through
 * it, while byte strings are copied unchecked. The functions share no mutable state.
 */
#include "core/ffi/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>

namespace tavo::ffi {

std::string lossy_utf8(const uint8_t* p, uint64_t n) {
    std::string out;
    if (p == nullptr || n == 0) return out;
    out.reserve(n);
    static const char kReplacement[] = "\xEF\xBF\xBD";
    uint64_t i = 0;
    while (i < n) {
        uint8_t c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        int need = 0;
        // These bounds apply to the first continuation byte only. They shut out overlong forms,
        // surrogates and values above U+10FFFF: for ED A0 80 hi is 9F, so A0 is refused and each
        // of the three bytes ends up as its own U+FFFD.
        uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        // Maximal subpart: consume valid continuation bytes; on failure emit one U+FFFD.
        uint64_t j = i + 1;
        int got = 0;
        bool ok = true;
        while (got < need) {
            if (j >= n) { ok = false; break; }
            uint8_t d = p[j];
            uint8_t l = got == 0 ? lo : 0x80;
            uint8_t h = got == 0 ? hi : 0xBF;
            if (d < l || d > h) { ok = false; break; }
            ++j;
            ++got;
        }
        if (ok) {
            out.append(reinterpret_cast<const char*>(p + i), j - i);
        } else {
            out += kReplacement;
        }
        // The byte that failed is not consumed but read again as a possible start: F0 9F 41 gives
        // one U+FFFD and then "A". Since j starts at i + 1, the loop moves forward even when
        // nothing matched.
        i = j;
    }
    return out;
}

std::vector<std::string> read_text_list(const TavoText* items, uint64_t count) {
    std::vector<std::string> out;
    // A null pointer gives an empty list whatever the count says.
    if (items == nullptr) return out;
    out.reserve(count);
    for (uint64_t i = 0; i < count; ++i) out.push_back(read_text(items[i]));
    return out;
}

std::string read_bytes(const uint8_t* p, uint64_t n) {
    if (p == nullptr || n == 0) return {};
    return std::string(reinterpret_cast<const char*>(p), n);
}

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

std::string ascii_lower(std::string_view s) {
    std::string o(s);
    for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
}

std::string ascii_upper(std::string_view s) {
    std::string o(s);
    for (auto& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return o;
}

namespace {
bool all_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string icu_case(std::string_view s, bool upper) {
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps the result independent of the device's language. The length may
    // change: "ß" becomes "SS".
    if (upper) text.toUpper(icu::Locale::getRoot());
    else text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}
}  // namespace

std::string unicode_lower(std::string_view s) {
    // Plain ASCII skips the round trip through UTF-16.
    if (all_ascii(s)) return ascii_lower(s);
    return icu_case(s, false);
}

std::string unicode_upper(std::string_view s) {
    if (all_ascii(s)) return ascii_upper(s);
    return icu_case(s, true);
}

}  // namespace tavo::ffi
