/*
 * Checks the form of an e-mail address in one pass from left to right, without looking anything
 * up. The text is first turned into UTF-16, so the length limits count UTF-16 units, not bytes.
 * The Scan methods share the cursor i_: each starts where the last one stopped and moves it past
 * what it accepted, and run() accepts only when the cursor ends exactly at the end of the text.
 */
#include "ui/account/signin/email_validator.hpp"

#include <cstdint>
#include <string_view>

namespace tavo::ui::account {

namespace {

std::u16string toUtf16(const std::string& s) {
  std::u16string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A stray or cut-off byte becomes U+FFFD and uses up one byte, so the loop always advances.
    std::uint32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) cp = c;
    else if ((c >> 5) == 0x6 && i + 1 < s.size()) cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F), len = 2;
    else if ((c >> 4) == 0xE && i + 2 < s.size())
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F), len = 3;
    else if ((c >> 3) == 0x1E && i + 3 < s.size())
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F), len = 4;
    i += len;
    if (cp >= 0x10000) {
      // Splits a large code point into a surrogate pair: U+1F600 leaves 0xF600, which gives 0xD83D
      // and 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

bool isLetter(char16_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char16_t c) { return c >= '0' && c <= '9'; }
bool isHex(char16_t c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool isAtomChar(char16_t c) {
  static constexpr std::u16string_view specials = u"!#$%&'*+-/=?^_`{|}~";
  return c >= 128 || isLetter(c) || isDigit(c) || specials.find(c) != std::u16string_view::npos;
}

class Scan {
 public:
  explicit Scan(const std::u16string& t) : t_(t), n_(t.size()) {}

  bool run() {
    if (n_ == 0 || n_ >= 255) return false;
    if (t_[0] == '"') {
      i_ = 1;
      bool escaped = false;
      for (; i_ < n_; ++i_) {
        const char16_t c = t_[i_];
        // Two backslashes cancel out, so a quote after them closes the part, while a quote after a
        // single one is skipped.
        if (c == '\\') escaped = !escaped;
        else if (c == '"' && !escaped) break;
        else escaped = false;
      }
      if (i_ >= n_) return false;
      ++i_;
      if (i_ >= n_) return false;
    } else {
      if (!atom() || i_ >= n_) return false;
      // Each dot must be followed by another atom, so "a..b@" and "a.@" are refused.
      while (t_[i_] == '.') {
        ++i_;
        if (i_ >= n_ || !atom() || i_ >= n_) return false;
      }
    }
    // The cursor started at 0, so here it equals the length of the local part, which may be at
    // most 64. At least one character must follow the "@", which makes the next read valid.
    if (!(i_ + 1 < n_ && i_ <= 64 && t_[i_] == '@')) return false;
    ++i_;
    if (t_[i_] == '[') {
      ++i_;
      if (!(i_ + 8 < n_)) return false;
      // Lower-cased in a copy, so the tag matches in any letter case; the cursor then skips its
      // five characters.
      std::u16string rest = t_.substr(i_ - 1);
      for (auto& c : rest)
        if (c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c - 'A' + 'a');
      bool ok;
      if (rest.find(u"ipv6:") != std::u16string::npos) {
        i_ += 5;
        ok = ipv6();
      } else {
        ok = ipv4();
      }
      if (!ok || i_ >= n_ || t_[i_] != ']') return false;
      ++i_;
      return i_ == n_;
    }
    return domain() && i_ == n_;
  }

 private:
  bool atom() {
    const std::size_t start = i_;
    while (i_ < n_ && isAtomChar(t_[i_])) ++i_;
    return i_ > start;
  }

  bool label() {
    const char16_t first = t_[i_];
    if (isLetter(first) || first >= 128) cls_ = Cls::alphabetic;
    else if (isDigit(first)) cls_ = Cls::numeric;
    else {
      cls_ = Cls::none;
      return false;
    }
    const std::size_t start = i_++;
    for (; i_ < n_; ++i_) {
      const char16_t c = t_[i_];
      if (isLetter(c) || c == '-' || c >= 128) cls_ = Cls::alphabetic;
      else if (isDigit(c)) cls_ = Cls::numeric;
      else break;
    }
    const std::size_t len = i_ - start;
    if (i_ == n_ && len == 1) return false;
    if (len >= 64) return false;
    return t_[i_ - 1] != '-';
  }

  bool domain() {
    // At least one dot is required, so "user@localhost" is refused.
    if (!label() || i_ >= n_ || t_[i_] != '.') return false;
    while (i_ < n_ && t_[i_] == '.') {
      ++i_;
      if (i_ >= n_ || !label()) return false;
    }
    return cls_ != Cls::numeric;
  }

  bool ipv4() {
    int groups = 0;
    while (groups < 4) {
      const std::size_t start = i_;
      // Stops after three digits, so value stays at 999 or less; a fourth digit is then neither
      // the dot nor the "]" expected next.
      int value = 0;
      while (i_ < n_ && isDigit(t_[i_]) && i_ - start < 3) value = value * 10 + (t_[i_++] - '0');
      if (i_ == start || value > 255) return false;
      ++groups;
      if (groups < 4) {
        if (i_ < n_ && t_[i_] == '.') ++i_;
        else break;
      }
    }
    return groups == 4;
  }

  // Counts colons instead of groups, with "::" counting as two. A full address has 7;
  // "2001:db8::1" has 3 and passes because a compressed one needs fewer than 7.
  bool ipv6() {
    int colons = 0;
    bool compressed = false;
    while (true) {
      const std::size_t start = i_;
      while (i_ < n_ && isHex(t_[i_])) ++i_;
      const std::size_t run = i_ - start;
      if (i_ >= n_) break;
      if (run > 0 && colons > 2 && t_[i_] == '.') {
        i_ = start;
        if (!ipv4()) return false;
        return compressed ? colons < 6 : colons == 6;
      }
      if (run > 4) return false;
      if (t_[i_] != ':') break;
      const std::size_t cs = i_;
      while (i_ < n_ && t_[i_] == ':') ++i_;
      const std::size_t cc = i_ - cs;
      if (cc > 2) return false;
      if (cc == 2) {
        if (compressed) return false;
        compressed = true;
        colons += 2;
      } else {
        colons += 1;
      }
    }
    return colons >= 2 && (compressed ? colons < 7 : colons == 7);
  }

  enum class Cls { none, alphabetic, numeric };
  // Held by reference, so the text must outlive the Scan; isValidEmail keeps it in a local.
  const std::u16string& t_;
  std::size_t n_;
  std::size_t i_ = 0;
  Cls cls_ = Cls::none;
};

}  // namespace

bool isValidEmail(const std::string& utf8) {
  const std::u16string t = toUtf16(utf8);
  return Scan(t).run();
}

}  // namespace tavo::ui::account
