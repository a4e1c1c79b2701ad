/*
 * Parses one TLS record holding a whole ClientHello, using a bounds-checked reader that is nested
 * for each length-prefixed part. The record and handshake framing are checked first, then the
 * fixed fields are copied out, and last the extensions are walked for name, key share and
 * versions. Extensions of other types are skipped.
 */
#include "lib/reality/client_hello.hpp"

#include <cstring>

namespace tavo::reality {

namespace {
// A failed read clears ok for good, and later reads then yield 0 or an empty span, so a run of
// reads needs just one check at its end.
struct R {
  std::span<const std::uint8_t> b;
  bool ok = true;
  std::uint32_t u(int n) {
    if (!ok || b.size() < static_cast<std::size_t>(n)) return ok = false, 0;
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | b[i];
    b = b.subspan(n);
    return v;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    if (!ok || b.size() < n) return ok = false, std::span<const std::uint8_t>{};
    auto r = b.first(n);
    b = b.subspan(n);
    return r;
  }
  std::span<const std::uint8_t> vec(int lb) { return take(u(lb)); }
};
}  // namespace

HelloParse parse_client_hello_record(std::span<const std::uint8_t> rec, ClientHelloInfo& out, std::size_t& record_len) {
  if (rec.size() < 5) return HelloParse::NeedMore;
  if (rec[0] != 22 || rec[1] != 3) return HelloParse::NotHandshake;
  std::size_t len = (std::size_t{rec[3]} << 8) | rec[4];
  // Checked before waiting for the body, so a bad length is refused from the five header bytes
  // alone.
  if (len == 0 || len > 16384) return HelloParse::Malformed;
  if (rec.size() < 5 + len) return HelloParse::NeedMore;
  record_len = 5 + len;
  auto body = rec.subspan(5, len);
  R msg{body};
  std::uint32_t type = msg.u(1);
  std::uint32_t mlen = msg.u(3);
  if (!msg.ok || type != 1) return HelloParse::Malformed;
  // The 4 covers the type byte and the three length bytes: a 512-byte record must declare a
  // 508-byte message.
  if (mlen + 4 != len) return HelloParse::Malformed;  // must be alone in its record
  R r{msg.take(mlen)};
  r.u(2);  // legacy version
  auto random = r.take(32);
  // Offset of the session id within the handshake message, 39: header 4, version 2, random 32, id
  // length byte 1.
  std::size_t sid_off = 4 + 2 + 32 + 1;
  auto sid = r.vec(1);
  r.vec(2);  // cipher suites
  r.vec(1);  // compression
  auto exts = r.vec(2);
  if (!r.ok || !r.b.empty()) return HelloParse::Malformed;
  std::memcpy(out.random.data(), random.data(), 32);
  out.session_id.assign(sid.begin(), sid.end());
  out.raw_with_zero_session_id.assign(body.begin(), body.end());
  std::memset(out.raw_with_zero_session_id.data() + sid_off, 0, sid.size());
  R e{exts};
  while (e.ok && !e.b.empty()) {
    std::uint32_t et = e.u(2);
    R d{e.vec(2)};
    if (!e.ok) break;
    if (et == 0x0000) {
      R list{d.vec(2)};
      while (list.ok && !list.b.empty()) {
        std::uint32_t nt = list.u(1);
        auto name = list.vec(2);
        if (list.ok && nt == 0) out.server_name.assign(name.begin(), name.end());
      }
      if (!list.ok) return HelloParse::Malformed;
    } else if (et == 0x0033) {
      R list{d.vec(2)};
      while (list.ok && !list.b.empty()) {
        std::uint32_t group = list.u(2);
        auto key = list.vec(2);
        // The first usable share wins; later duplicates and shares for other groups are passed
        // over.
        if (list.ok && group == 0x001d && key.size() == 32 && !out.x25519_share) {
          std::array<std::uint8_t, 32> k;
          std::memcpy(k.data(), key.data(), 32);
          out.x25519_share = k;
        }
      }
      if (!list.ok) return HelloParse::Malformed;
    } else if (et == 0x002b) {
      R list{d.vec(1)};
      while (list.ok && !list.b.empty())
        if (list.u(2) == 0x0304) out.offers_tls13 = true;
    }
  }
  if (!e.ok) return HelloParse::Malformed;
  return HelloParse::Ok;
}

}  // namespace tavo::reality
