/*
 * Turns values into the text used by console replies and listings, and parses addresses typed by
 * the user. The list and optional forms are built from the single-value forms, so a change to
 * ip_text or quote_text shows in all of them. The parsers report bad input as nullopt, and they
 * copy each address into a zeroed buffer because inet_pton needs a terminated string.
 */
#include "engine/infra/console/format.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <charconv>
#include <cstring>

namespace corvel::infra::console {

std::string fixed(double v, int decimals) {
  return fmt::format("{:.{}f}", v, decimals);
}

std::string mib(std::uint64_t bytes, int decimals) {
  return fixed(static_cast<double>(bytes) / 1048576.0, decimals);
}

// The plus flag writes a sign for zero and growth too: 1572864 gives "+1.50" and 0 gives "+0.00".
std::string mib_signed(std::int64_t bytes) {
  return fmt::format("{:+.2f}", static_cast<double>(bytes) / 1048576.0);
}

std::string ip_text(const asio::ip::address& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    ::inet_ntop(AF_INET, b.data(), buf, sizeof buf);
    return buf;
  }
  auto v6 = ip.to_v6();
  auto b = v6.to_bytes();
  ::inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  std::string s = buf;
  // The scope is written as its number, as in "fe80::1%2", which is the form parse_v6 reads back.
  if (v6.scope_id() != 0) s += "%" + std::to_string(v6.scope_id());
  return s;
}

std::string socket_text(const SocketAddr& a) {
  if (a.address().is_v4()) return ip_text(a.address()) + ":" + std::to_string(a.port());
  return "[" + ip_text(a.address()) + "]:" + std::to_string(a.port());
}

std::string opt_socket_text(const std::optional<SocketAddr>& a) {
  return a ? "Some(" + socket_text(*a) + ")" : "None";
}
std::string opt_ip_text(const std::optional<asio::ip::address>& a) {
  return a ? "Some(" + ip_text(*a) + ")" : "None";
}
std::string opt_id_text(const std::optional<std::uint64_t>& id) {
  return id ? "Some(" + std::to_string(*id) + ")" : "None";
}

namespace {
// Decodes one UTF-8 code point; invalid bytes come back as themselves (0x80..0xff).
char32_t next_cp(std::string_view s, std::size_t& i) {
  // The caller must pass i below s.size(). Each path moves i on by at least one byte, so the loop
  // in quote_text ends.
  auto c = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length; 0 marks a byte that cannot start a sequence.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return c;
  }
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    // Only the first byte is consumed here, so the byte that broke the sequence is decoded again
    // on its own.
    if ((cc >> 6) != 2) {
      ++i;
      return c;
    }
    // Each further byte adds six bits: E2 80 8B starts as 2, becomes 0x80 and ends as 0x200b.
    cp = (cp << 6) | (cc & 0x3f);
  }
  i += len;
  return cp;
}
}  // namespace

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = next_cp(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        // Inside the switch, continue goes on with the while loop and so skips the copy below.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) || cp == 0xfeff ||
        (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      // Copies the source bytes, so nothing has to be encoded again from the code point.
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

// A missing text and an empty one print the same.
std::string opt_quoted(const std::optional<std::string>& s) {
  return s ? quote_text(*s) : "\"\"";
}

namespace {
std::string with_fraction(std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
  std::string out = std::to_string(whole);
  if (frac != 0) {
    // Padding keeps the leading zeros of the fraction before trailing ones are cut: whole 1,
    // fraction 5000000 and 9 digits give "005000000", then "1.005".
    std::string f = fmt::format("{:0{}d}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + unit;
}
}  // namespace

// Picks the largest unit that leaves a non-zero whole part: 12500000 ns has no full second, so it
// splits into 12 and 500000 and prints "12.5ms". Negative durations print as "0ns", hence so do
// times before the epoch in epoch_text.
std::string duration_text(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return "0ns";
  auto total = static_cast<std::uint64_t>(d.count());
  std::uint64_t secs = total / 1000000000, nanos = total % 1000000000;
  if (secs > 0) return with_fraction(secs, nanos, 9, "s");
  if (nanos >= 1000000) return with_fraction(nanos / 1000000, nanos % 1000000, 6, "ms");
  if (nanos >= 1000) return with_fraction(nanos / 1000, nanos % 1000, 3, "\xC2\xB5s");
  return std::to_string(nanos) + "ns";
}

std::string epoch_text(registry::WallTime t) {
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  return duration_text(d);
}

std::string text_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quote_text(items[i]);
  }
  return out + "]";
}

std::string socket_list(const std::vector<SocketAddr>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += socket_text(items[i]);
  }
  return out + "]";
}

std::string ip_list(const std::vector<asio::ip::address>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += ip_text(items[i]);
  }
  return out + "]";
}

namespace {
std::optional<std::uint16_t> parse_port(std::string_view s) {
  // Five digits at most keep v below 100000, so the sum cannot overflow before the range check.
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<asio::ip::address_v4> parse_v4(std::string_view s) {
  if (s.empty() || s.size() > 15) return std::nullopt;
  char buf[16] = {};
  std::memcpy(buf, s.data(), s.size());
  in_addr a;
  if (::inet_pton(AF_INET, buf, &a) != 1) return std::nullopt;
  asio::ip::address_v4::bytes_type b;
  std::memcpy(b.data(), &a, 4);
  return asio::ip::address_v4(b);
}

// Accepts an optional numeric scope after '%'. It must be all digits and fit 32 bits, so an
// interface name such as "%eth0" is refused.
std::optional<asio::ip::address_v6> parse_v6(std::string_view s) {
  std::uint32_t scope = 0;
  auto pct = s.find('%');
  if (pct != std::string_view::npos) {
    auto sv = s.substr(pct + 1);
    if (sv.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), scope);
    if (ec != std::errc{} || p != sv.data() + sv.size()) return std::nullopt;
    s = s.substr(0, pct);
  }
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, s.data(), s.size());
  in6_addr a;
  if (::inet_pton(AF_INET6, buf, &a) != 1) return std::nullopt;
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &a, 16);
  return asio::ip::address_v6(b, scope);
}
}  // namespace

std::optional<SocketAddr> parse_socket_addr(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    // For "[::1]:53" close is 4, so the address is the three characters from 1 and the port starts
    // at 6.
    auto close = s.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto v6 = parse_v6(s.substr(1, close - 1));
    auto port = parse_port(s.substr(close + 2));
    if (!v6 || !port) return std::nullopt;
    return SocketAddr(asio::ip::address(*v6), *port);
  }
  // Unbracketed text must be IPv4: "::1:53" splits into "::1" and "53", and parse_v4 refuses the
  // first part.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto v4 = parse_v4(s.substr(0, colon));
  auto port = parse_port(s.substr(colon + 1));
  if (!v4 || !port) return std::nullopt;
  return SocketAddr(asio::ip::address(*v4), *port);
}

std::optional<asio::ip::address> parse_ip(std::string_view s) {
  if (auto v4 = parse_v4(s)) return asio::ip::address(*v4);
  // A bare address may not carry a scope, although the bracketed socket form may.
  if (s.find(':') != std::string_view::npos && s.find('%') == std::string_view::npos)
    if (auto v6 = parse_v6(s)) return asio::ip::address(*v6);
  return std::nullopt;
}

std::string pad_right(std::string_view s, std::size_t width) {
  // Width counts bytes, not screen columns, and longer text is returned uncut.
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace corvel::infra::console
