/*
 * Turns DNS types, classes, response codes, addresses and whole messages into readable text, and
 * reads mnemonics, addresses and zone-style record data back into the codec's structures. Display
 * works in layers: message_text renders records through record_text, which calls rdata_text to
 * format the variant alternative that is held. Input first goes through a tokenizer, after which
 * parse_rdata_text reads the tokens by record type and hands SVCB and HTTPS parameters to a parser
 * of their own. Parsers report failure by an empty optional or false, and the only shared data is
 * a constant table of type names.
 */
#include "lib/dns/text.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "lib/encoding/hex.hpp"

namespace tavo::dns {

namespace {
struct TypeName {
  uint16_t type;
  std::string_view name;
};
// Serves both lookup directions by a linear scan that returns the first match, so numbers and
// names must stay unique; the order is free.
constexpr TypeName kTypes[] = {
    {1, "A"},         {2, "NS"},       {5, "CNAME"},    {6, "SOA"},        {10, "NULL"},   {12, "PTR"},
    {13, "HINFO"},    {15, "MX"},      {16, "TXT"},     {24, "SIG"},       {25, "KEY"},    {28, "AAAA"},
    {33, "SRV"},      {35, "NAPTR"},   {37, "CERT"},    {39, "DNAME"},     {41, "OPT"},    {43, "DS"},
    {44, "SSHFP"},    {46, "RRSIG"},   {47, "NSEC"},    {48, "DNSKEY"},    {50, "NSEC3"},  {51, "NSEC3PARAM"},
    {52, "TLSA"},     {59, "CDS"},     {60, "CDNSKEY"}, {61, "OPENPGPKEY"}, {62, "CSYNC"}, {64, "SVCB"},
    {65, "HTTPS"},    {250, "TSIG"},   {251, "IXFR"},   {252, "AXFR"},     {255, "ANY"},   {257, "CAA"},
    {65305, "ANAME"}, {0, "ZERO"},
};
}  // namespace

// The returned view refers to a string literal, so it stays valid for the whole program.
std::optional<std::string_view> type_mnemonic(uint16_t type) {
  for (const auto& t : kTypes)
    if (t.type == type) return t.name;
  return std::nullopt;
}

// Gives text for all 16-bit values, but the "Unknown(n)" form is not accepted by
// type_from_mnemonic.
std::string type_text(uint16_t type) {
  if (auto m = type_mnemonic(type)) return std::string(*m);
  return "Unknown(" + std::to_string(type) + ")";
}

std::optional<uint16_t> type_from_mnemonic(std::string_view text) {
  for (const auto& t : kTypes)
    if (t.name == text) return t.type;
  return std::nullopt;
}

// Leaves the fallback to the caller: record_text writes "CLASS" and the number, message_text
// writes a question's class as the bare number.
std::optional<std::string_view> class_mnemonic(uint16_t cls) {
  switch (cls) {
    case rclass::IN: return "IN";
    case rclass::CH: return "CH";
    case rclass::HS: return "HS";
    case rclass::NONE: return "NONE";
    case rclass::ANY: return "ANY";
  }
  return std::nullopt;
}

std::optional<uint16_t> class_from_mnemonic(std::string_view text) {
  // Compares through class_mnemonic so the spellings live in one place. A class added to that
  // switch must be added to this list as well to be readable; an empty optional never equals the
  // text.
  for (uint16_t c : {rclass::IN, rclass::CH, rclass::HS, rclass::NONE, rclass::ANY})
    if (class_mnemonic(c) == text) return c;
  return std::nullopt;
}

// Expects the full code from Message::response_code(). Values from 16 up need the EDNS bits:
// ext_rcode 1 with header rcode 0 gives 1 << 4 = 16, BADVERS.
std::string rcode_text(uint16_t rc) {
  switch (rc) {
    case 0: return "NoError";
    case 1: return "FormErr";
    case 2: return "ServFail";
    case 3: return "NXDomain";
    case 4: return "NotImp";
    case 5: return "Refused";
    case 6: return "YXDomain";
    case 7: return "YXRRSet";
    case 8: return "NXRRSet";
    case 9: return "NotAuth";
    case 10: return "NotZone";
    case 16: return "BADVERS";
  }
  return "Unknown(" + std::to_string(rc) + ")";
}

std::string ipv4_text(const Ipv4& a) {
  // INET_ADDRSTRLEN counts the terminator, so the longest dotted address fits and inet_ntop has
  // room.
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, a.b.data(), buf, sizeof buf);
  return buf;
}

std::string ipv6_text(const Ipv6& a) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, a.b.data(), buf, sizeof buf);
  return buf;
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  if (text.size() >= INET_ADDRSTRLEN) return std::nullopt;
  char buf[INET_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  Ipv4 a;
  // inet_pton returns 1 only for a valid address; malformed text gives 0.
  if (inet_pton(AF_INET, buf, a.b.data()) != 1) return std::nullopt;
  return a;
}

std::optional<Ipv6> parse_ipv6(std::string_view text) {
  // Same bound as in parse_ipv4: it protects the copy below and leaves one zero byte at the end.
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  Ipv6 a;
  if (inet_pton(AF_INET6, buf, a.b.data()) != 1) return std::nullopt;
  return a;
}

// ---------------------------------------------------------------- display

namespace {
// Writes a quoted string that the quoted branch of tokenize reads back to the same bytes: quotes
// and backslashes get a backslash, bytes outside printable ASCII become three decimal digits, so a
// newline is \010.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  // The bytes must be unsigned here; a negative char would be printed by %03u as a huge number
  // instead of 128 to 255.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c > 0x7e) {
      // Room for the backslash, three digits and the terminator.
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03u", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string svc_param_text(const SvcParam& p) {
  switch (p.key) {
    case svckey::ALPN: {
      std::string out = "alpn=";
      size_t i = 0;
      bool first = true;
      while (i < p.value.size()) {
        // Each id is a length byte followed by that many bytes: {2,'h','2',2,'h','3'} moves i from
        // 0 to 3 to 6 and yields "h2,h3".
        size_t l = p.value[i];
        // A length that runs past the value ends the list, keeping the ids already written and
        // never reading beyond the vector.
        if (i + 1 + l > p.value.size()) break;
        if (!first) out.push_back(',');
        first = false;
        out.append(reinterpret_cast<const char*>(p.value.data() + i + 1), l);
        i += 1 + l;
      }
      return out;
    }
    case svckey::NO_DEFAULT_ALPN: return "no-default-alpn";
    case svckey::PORT:
      // The port is big-endian: bytes 1 and 187 give 256 + 187 = 443. A value of another size
      // falls through to the generic key form below.
      if (p.value.size() == 2) return "port=" + std::to_string((p.value[0] << 8) | p.value[1]);
      break;
    case svckey::IPV4HINT: {
      // The hint helper takes a whole SvcbData, so the parameter is wrapped in a temporary that
      // holds nothing else.
      SvcbData d;
      d.params.push_back(p);
      std::string out = "ipv4hint=";
      bool first = true;
      for (const auto& a : svcb_ipv4_hints(d)) {
        if (!first) out.push_back(',');
        first = false;
        out += ipv4_text(a);
      }
      return out;
    }
    case svckey::IPV6HINT: {
      SvcbData d;
      d.params.push_back(p);
      std::string out = "ipv6hint=";
      bool first = true;
      for (const auto& a : svcb_ipv6_hints(d)) {
        if (!first) out.push_back(',');
        first = false;
        out += ipv6_text(a);
      }
      return out;
    }
  }
  // Reached by keys without a case above and by a port value that is not two bytes long.
  return "key" + std::to_string(p.key) + "=" + tavo::encoding::hex_encode(p.value);
}
}  // namespace

std::string rdata_text(uint16_t type, const RData& d) {
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The constexpr chain compiles just the matching branch for each alternative, which is
        // needed because the alternatives have different members. A new alternative in RData
        // without a branch here would print as empty text.
        if constexpr (std::is_same_v<T, RawData>) {
          // The generic notation of RFC 3597: \#, the byte count, then the hex digits. Empty data
          // gives "\# 0" without a trailing space.
          return "\\# " + std::to_string(v.bytes.size()) + (v.bytes.empty() ? "" : " " + tavo::encoding::hex_encode(v.bytes));
        } else if constexpr (std::is_same_v<T, Ipv4>) {
          return ipv4_text(v);
        } else if constexpr (std::is_same_v<T, Ipv6>) {
          return ipv6_text(v);
        } else if constexpr (std::is_same_v<T, NameData>) {
          return v.name.to_text();
        } else if constexpr (std::is_same_v<T, MxData>) {
          return std::to_string(v.preference) + " " + v.exchange.to_text();
        } else if constexpr (std::is_same_v<T, SrvData>) {
          return std::to_string(v.priority) + " " + std::to_string(v.weight) + " " + std::to_string(v.port) + " " +
                 v.target.to_text();
        } else if constexpr (std::is_same_v<T, SoaData>) {
          return v.mname.to_text() + " " + v.rname.to_text() + " " + std::to_string(v.serial) + " " +
                 std::to_string(v.refresh) + " " + std::to_string(v.retry) + " " + std::to_string(v.expire) + " " +
                 std::to_string(v.minimum);
        } else if constexpr (std::is_same_v<T, TxtData>) {
          std::string out;
          for (const auto& s : v.strings) {
            // Testing out works as a "not first" check because quote_text yields at least the two
            // quotes, so even an empty first string is followed by a separator.
            if (!out.empty()) out.push_back(' ');
            out += quote_text(s);
          }
          return out;
        } else if constexpr (std::is_same_v<T, SvcbData>) {
          std::string out = std::to_string(v.priority) + " " + v.target.to_text();
          for (const auto& p : v.params) out += " " + svc_param_text(p);
          return out;
        }
        return {};
      },
      d);
}

std::string record_text(const Record& r) {
  auto cls = class_mnemonic(r.cls);
  // An unnamed class is written in the CLASSn form, so class 7 becomes "CLASS7".
  return r.name.to_text() + " " + std::to_string(r.ttl) + " " +
         (cls ? std::string(*cls) : "CLASS" + std::to_string(r.cls)) + " " + type_text(r.type) + " " +
         rdata_text(r.type, r.data);
}

std::string records_text(const std::vector<Record>& rs) {
  std::string out = "[";
  for (size_t i = 0; i < rs.size(); ++i) {
    if (i) out += ", ";
    out += record_text(rs[i]);
  }
  out += "]";
  return out;
}

std::string message_text(const Message& m) {
  const Header& h = m.header;
  // Uses the combined response code rather than the header's four bits, so extended codes are
  // named correctly when EDNS is present.
  std::string out = "; id " + std::to_string(h.id) + (h.qr ? " response" : " query") +
                    " opcode " + std::to_string(h.opcode) + " rcode " + rcode_text(m.response_code()) + " flags";
  if (h.aa) out += " aa";
  if (h.tc) out += " tc";
  if (h.rd) out += " rd";
  if (h.ra) out += " ra";
  if (h.ad) out += " ad";
  if (h.cd) out += " cd";
  for (const auto& q : m.questions) {
    auto cls = class_mnemonic(q.cls);
    out += "; question " + q.name.to_text() + " " + (cls ? std::string(*cls) : std::to_string(q.cls)) + " " +
           type_text(q.type);
  }
  // Appends to out by reference, so the order of the calls below is the order in the text. An
  // empty section leaves no trace.
  auto section = [&](const char* label, const std::vector<Record>& rs) {
    for (const auto& r : rs) out += std::string("; ") + label + " " + record_text(r);
  };
  section("answer", m.answers);
  section("authority", m.authorities);
  section("additional", m.additionals);
  if (m.edns) out += "; edns udp " + std::to_string(m.edns->udp_size);
  return out;
}

// ---------------------------------------------------------------- zone syntax

namespace {

// Splits zone-file text into data tokens; false on a token that is not data.
bool tokenize(std::string_view text, std::vector<std::string>& out) {
  size_t i = 0;
  // Newlines count as spacing everywhere, so parentheses do not change how tokens are split; they
  // are only checked for balance. A ")" without an opener fails at once, an unclosed "(" fails at
  // the end.
  int depth = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c == ';') {  // comment to end of line
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '(') {
      ++depth;
      ++i;
      continue;
    }
    if (c == ')') {
      if (depth == 0) return false;
      --depth;
      ++i;
      continue;
    }
    if (c == '"') {
      std::string s;
      ++i;
      bool closed = false;
      while (i < text.size()) {
        char d = text[i];
        // Needs a character after the backslash. A backslash that ends the text is taken
        // literally, and the missing closing quote then refuses the input.
        if (d == '\\' && i + 1 < text.size()) {
          char n = text[i + 1];
          if (n >= '0' && n <= '9' && i + 3 < text.size()) {
            // A decimal escape: \065 gives 0 * 100 + 6 * 10 + 5 = 65, 'A', and takes four
            // characters. The bound in the condition above keeps the third digit inside the text.
            int v = (n - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
            if (v > 255) return false;
            s.push_back(static_cast<char>(v));
            i += 4;
          } else {
            // Another escaped character stands for itself, which lets \" appear without closing
            // the string.
            s.push_back(n);
            i += 2;
          }
          continue;
        }
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        s.push_back(d);
        ++i;
      }
      if (!closed) return false;
      // Pushed even when empty, so "" counts as a token and can become an empty TXT string.
      out.push_back(std::move(s));
      continue;
    }
    // Directives such as $ORIGIN and the origin shorthand @ are zone-file syntax, not data. Quoted
    // text has been handled before this test, so "@" in quotes is accepted.
    if (c == '$' || c == '@') return false;
    size_t start = i;
    // Escapes stay as written in a bare word, so a name like a\.b reaches Name::from_text with its
    // backslash. The first character is not a stop character, so the loop always advances.
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n' &&
           text[i] != '(' && text[i] != ')' && text[i] != ';' && text[i] != '"')
      ++i;
    std::string_view word = text.substr(start, i - start);
    if (word.find('@') != std::string_view::npos && word.size() == 1) return false;
    // A quote ends a bare word, so alpn="h2,h3" comes out as two tokens, "alpn=" and "h2,h3".
    out.emplace_back(word);
  }
  return depth == 0;
}

template <class T>
bool parse_uint(std::string_view s, T& v) {
  // from_chars accepts neither leading spaces nor a plus sign, and checks the range of T: "70000"
  // fails for uint16_t. The end-pointer test refuses trailing characters, as in "10x".
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Reads the tokens from index from onwards, keeping parameters in written order. One unknown key
// or bad value refuses the whole list.
std::optional<std::vector<SvcParam>> parse_svc_params_text(const std::vector<std::string>& toks, size_t from) {
  std::vector<SvcParam> out;
  for (size_t i = from; i < toks.size(); ++i) {
    std::string_view t = toks[i];
    auto eq = t.find('=');
    std::string_view key = t.substr(0, eq);
    std::string_view val = eq == std::string_view::npos ? std::string_view{} : t.substr(eq + 1);
    // Rejoins a quoted value that the tokenizer split off; advancing i keeps that token from being
    // read as the next key.
    if (eq != std::string_view::npos && val.empty() && i + 1 < toks.size()) val = toks[++i];  // key= "value"
    SvcParam p;
    auto split = [](std::string_view v) {
      std::vector<std::string_view> parts;
      size_t s = 0;
      // The <= makes empty text give one empty part and a trailing comma give an empty last part:
      // "h2," splits into "h2" and "". The callers below refuse empty parts.
      while (s <= v.size()) {
        size_t c = v.find(',', s);
        if (c == std::string_view::npos) c = v.size();
        parts.push_back(v.substr(s, c - s));
        s = c + 1;
      }
      return parts;
    };
    if (key == "alpn") {
      p.key = svckey::ALPN;
      for (auto a : split(val)) {
        // The length goes into a single byte, so 255 is the upper limit.
        if (a.empty() || a.size() > 255) return std::nullopt;
        p.value.push_back(static_cast<uint8_t>(a.size()));
        p.value.insert(p.value.end(), a.begin(), a.end());
      }
    } else if (key == "no-default-alpn") {
      p.key = svckey::NO_DEFAULT_ALPN;
    } else if (key == "port") {
      uint16_t port;
      if (!parse_uint(val, port)) return std::nullopt;
      p.key = svckey::PORT;
      // Stored high byte first, as on the wire: 443 becomes 1 and 187.
      p.value = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    } else if (key == "ipv4hint") {
      p.key = svckey::IPV4HINT;
      for (auto a : split(val)) {
        auto ip = parse_ipv4(a);
        if (!ip) return std::nullopt;
        // Addresses are laid end to end, four bytes each, without count or separator.
        p.value.insert(p.value.end(), ip->b.begin(), ip->b.end());
      }
    } else if (key == "ipv6hint") {
      p.key = svckey::IPV6HINT;
      for (auto a : split(val)) {
        auto ip = parse_ipv6(a);
        if (!ip) return std::nullopt;
        p.value.insert(p.value.end(), ip->b.begin(), ip->b.end());
      }
    } else if (key.size() > 3 && key.substr(0, 3) == "key") {
      // The number is read straight into the 16-bit key, so "key7" sets 7 and "key65536" is
      // refused. The value's characters are then stored as they stand.
      if (!parse_uint(key.substr(3), p.key)) return std::nullopt;
      p.value.assign(val.begin(), val.end());
    } else {
      return std::nullopt;
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

// Checks the token count before indexing in each case. A type without a case gives nothing, even
// if it has a mnemonic in the table.
std::optional<RData> parse_rdata_text(uint16_t type, std::string_view text) {
  std::vector<std::string> t;
  if (!tokenize(text, t)) return std::nullopt;
  auto name = [](const std::string& s) { return Name::from_text(s); };
  switch (type) {
    case rtype::A: {
      if (t.size() != 1) return std::nullopt;
      auto a = parse_ipv4(t[0]);
      if (!a) return std::nullopt;
      return RData{*a};
    }
    case rtype::AAAA: {
      if (t.size() != 1) return std::nullopt;
      auto a = parse_ipv6(t[0]);
      if (!a) return std::nullopt;
      return RData{*a};
    }
    case rtype::CNAME:
    case rtype::NS:
    case rtype::PTR:
    case rtype::DNAME:
    case rtype::ANAME: {
      if (t.size() != 1) return std::nullopt;
      auto n = name(t[0]);
      if (!n) return std::nullopt;
      return RData{NameData{*n}};
    }
    case rtype::MX: {
      MxData d;
      // The size test comes first so that the short-circuit protects t[0] when the text held no
      // tokens.
      if (t.size() != 2 || !parse_uint(t[0], d.preference)) return std::nullopt;
      auto n = name(t[1]);
      if (!n) return std::nullopt;
      d.exchange = *n;
      return RData{d};
    }
    case rtype::SRV: {
      SrvData d;
      if (t.size() != 4 || !parse_uint(t[0], d.priority) || !parse_uint(t[1], d.weight) || !parse_uint(t[2], d.port))
        return std::nullopt;
      auto n = name(t[3]);
      if (!n) return std::nullopt;
      d.target = *n;
      return RData{d};
    }
    case rtype::SOA: {
      SoaData d;
      // Two names and five 32-bit numbers, all required.
      if (t.size() != 7) return std::nullopt;
      auto m = name(t[0]), r = name(t[1]);
      if (!m || !r || !parse_uint(t[2], d.serial) || !parse_uint(t[3], d.refresh) || !parse_uint(t[4], d.retry) ||
          !parse_uint(t[5], d.expire) || !parse_uint(t[6], d.minimum))
        return std::nullopt;
      d.mname = *m;
      d.rname = *r;
      return RData{d};
    }
    case rtype::TXT: {
      if (t.empty()) return std::nullopt;
      TxtData d;
      for (auto& s : t) {
        // A TXT string carries a one-byte length on the wire. Longer tokens are refused, not
        // split.
        if (s.size() > 255) return std::nullopt;
        d.strings.push_back(s);
      }
      return RData{d};
    }
    case rtype::SVCB:
    case rtype::HTTPS: {
      SvcbData d;
      // Priority and target are required, parameters are optional: "1 ." gives an empty list.
      if (t.size() < 2 || !parse_uint(t[0], d.priority)) return std::nullopt;
      auto n = name(t[1]);
      if (!n) return std::nullopt;
      d.target = *n;
      // Index 2 skips the priority and the target.
      auto ps = parse_svc_params_text(t, 2);
      if (!ps) return std::nullopt;
      d.params = std::move(*ps);
      return RData{d};
    }
  }
  return std::nullopt;
}

}  // namespace tavo::dns
