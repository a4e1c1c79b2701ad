// Immutable small-string text used for names, rule targets, node names and
// selection words. Up to 22 bytes live inside the value; longer texts live in
// a shared reference-counted block, so copying never copies a long text.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace corvel::rules {

class ShortStr {
 public:
  static constexpr std::size_t kInline = 22;

  ShortStr() noexcept = default;
  ShortStr(std::string_view s) { assign(s); }               // NOLINT(implicit)
  ShortStr(const std::string& s) { assign(s); }             // NOLINT(implicit)
  ShortStr(const char* s) { assign(std::string_view(s)); }  // NOLINT(implicit)

  // A text another object already holds: a long one is shared with `owner`
  // (nothing is copied or allocated), a short one is copied inline.
  static ShortStr shared(std::shared_ptr<const std::string> owner) {
    ShortStr s;
    if (!owner) return s;
    if (owner->size() <= kInline) {
      s.assign(*owner);
    } else {
      s.heap_ = std::move(owner);
    }
    return s;
  }

  std::string_view view() const noexcept {
    if (heap_) return std::string_view(*heap_);
    return std::string_view(buf_, len_);
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT(implicit)
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return heap_ ? heap_->size() : len_; }
  bool empty() const noexcept { return size() == 0; }
  bool is_inline() const noexcept { return !heap_; }
  // True when both values share one long-text block.
  bool shares_with(const ShortStr& o) const noexcept { return heap_ && heap_ == o.heap_; }

  friend bool operator==(const ShortStr& a, const ShortStr& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const ShortStr& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const ShortStr& a, const ShortStr& b) noexcept {
    return byte_order(a.view(), b.view());
  }
  friend std::ostream& operator<<(std::ostream& os, const ShortStr& s) { return os << s.view(); }

  // Unsigned byte order; a text sorts before every longer text it begins.
  static std::strong_ordering byte_order(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
    if (c < 0) return std::strong_ordering::less;
    if (c > 0) return std::strong_ordering::greater;
    return a.size() <=> b.size();
  }

 private:
  void assign(std::string_view s) {
    if (s.size() <= kInline) {
      if (!s.empty()) std::memcpy(buf_, s.data(), s.size());
      len_ = static_cast<std::uint8_t>(s.size());
    } else {
      heap_ = std::make_shared<const std::string>(s);
    }
  }
  std::shared_ptr<const std::string> heap_;
  std::uint8_t len_ = 0;
  char buf_[kInline] = {};
};

// Deliberately not noexcept: the standard hash tables then keep each node's
// hash, so a lookup compares hashes and never rehashes the names it passes.
struct ShortStrHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  std::size_t operator()(const ShortStr& s) const { return (*this)(s.view()); }
};
struct ShortStrEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

}  // namespace corvel::rules

template <>
struct std::hash<corvel::rules::ShortStr> {
  std::size_t operator()(const corvel::rules::ShortStr& s) const noexcept {
    return std::hash<std::string_view>{}(s.view());
  }
};
