/*
 * Supplies the stateless steps around an exchange. Session texts become header pairs, which
 * build_request_head packs into a checked h2::Request; redirect_request works out whether a
 * response leads to another hop. For the answer, decode_body undoes Brotli and split_envelope
 * separates code and message from the remaining MessagePack data, while the timing functions
 * describe how far an attempt got. Nothing is kept between calls, and request bodies are passed on
 * by shared pointer instead of being copied.
 */
#include "core/transport/exchange.hpp"

#include "core/transport/url.hpp"

#include <brotli/decode.h>
#include <msgpack.hpp>

#include <cctype>

namespace tavo::transport {

// Language tags use hyphens, so tag "en" with device "zh_Hans_CN" gives "en,zh-Hans-CN".
std::string build_accept_language(std::string_view tag, std::string_view device) {
  std::string d(device);
  for (auto& c : d)
    if (c == '_') c = '-';
  return std::string(tag) + "," + d;
}

namespace {
// Accepts exactly two ASCII letters after trimming and returns them in upper case: "us" gives
// "US", while "USA" and "U1" give nothing.
std::optional<std::string> two_letters(std::string_view v) {
  auto t = trim(v);
  if (t.size() != 2) return std::nullopt;
  std::string u;
  for (char c : t) {
    char up = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    if (up < 'A' || up > 'Z') return std::nullopt;
    u += up;
  }
  return u;
}
}  // namespace

// Sources without a usable value are left out along with their label. Store "us", an empty MCC
// region, locale "USA" and timezone "de" give "Store/US;Timezone/DE".
std::string build_client_region(const LocaleTexts& t) {
  std::vector<std::string> parts;
  if (auto s = two_letters(t.store_region)) parts.push_back("Store/" + *s);
  {
    // Unlike the other three, this value is not held to two letters; any text left after trimming
    // is kept in upper case.
    std::string m = trim(t.mcc_region);
    for (auto& c : m)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!m.empty()) parts.push_back("MCC/" + m);
  }
  if (auto s = two_letters(t.locale_country)) parts.push_back("Locale/" + *s);
  if (auto s = two_letters(t.timezone_country)) parts.push_back("Timezone/" + *s);
  std::string out;
  for (auto& p : parts) {
    if (!out.empty()) out += ";";
    out += p;
  }
  return out;
}

SessionHeaders make_session_headers(std::string platform, std::string user_token,
                                    std::string user_agent, std::string device_id,
                                    const LocaleTexts& l, bool is_pad) {
  SessionHeaders s;
  s.platform = std::move(platform);
  s.accept_language = build_accept_language(l.app_locale_tag, l.device_locale);
  s.user_token = std::move(user_token);
  s.user_agent = std::move(user_agent);
  s.device_id = std::move(device_id);
  s.client_region = build_client_region(l);
  s.is_pad = is_pad;
  return s;
}

// With identity false, the platform, language, token, agent, device, region and tablet entries are
// all held back. The accept entries do not depend on it, and the content entries depend only on a
// non-empty body.
void push_session_headers(Pairs& list, const SessionHeaders& s, const SharedBytes& body,
                          bool identity) {
  push_header(list, "x-os-platform", s.platform, identity);
  push_header(list, "accept-language", s.accept_language, identity);
  push_header(list, "x-user-token", s.user_token, identity);
  push_header(list, "user-agent", s.user_agent, identity);
  push_header(list, "accept", "application/msgpack");
  push_header(list, "accept-encoding", "br");
  push_header(list, "x-device-id", s.device_id, identity && !s.device_id.empty());
  push_header(list, "x-clientregion", s.client_region, identity && !s.client_region.empty());
  push_header(list, "ispad", s.is_pad ? "1" : "0", identity);
  bool has_body = body && !body->empty();
  push_header(list, "content-type", "application/octet-stream", has_body);
  push_header(list, "content-length", has_body ? std::to_string(body->size()) : std::string(),
              has_body);
}

std::variant<h2::Request, TransportFailure> build_request_head(std::uint8_t method,
                                                               const ConnectAddress& addr,
                                                               const std::string& path,
                                                               const Pairs& headers,
                                                               const SharedBytes& body) {
  // An IPv6 server name needs brackets before the port is appended. The port is written even when
  // it is 443, as in "example.com:443".
  std::string host = addr.server_name;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  h2::Request r;
  r.method = method == 1 ? "POST" : "GET";
  r.scheme = "https";
  r.authority = host + ":" + std::to_string(addr.port);
  r.path = path;
  // Only 0 (GET) and 1 (POST) are valid. A larger value was given "GET" above, but this return
  // keeps that request from being used.
  if (method > 1) return TransportFailure{"invalid request: invalid method", FailureKind::other};
  // HTTP/2 requires lower-case field names, so names are folded while values stay as they are.
  for (auto& [n, v] : headers) {
    // The pseudo-header carries the content length; the field itself is left out.
    r.headers.emplace_back(ascii_lower(n), v);
  }
  if (body && !body->empty()) r.body = body;
  // Runs last because it has to see the complete request, body included.
  if (auto why = h2::check_request(r)) return TransportFailure{"invalid request: " + *why, FailureKind::other};
  return r;
}

// Returns the next hop, or nothing when the response is not a redirect that may be followed:
// another status, no location, or a target that is not https.
std::optional<HttpRequest> redirect_request(const HttpRequest& cur, std::uint16_t status,
                                            const Pairs& headers, const ConnectAddress& addr) {
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
    return std::nullopt;
  const std::string* loc = nullptr;
  for (auto& [n, v] : headers)
    if (n == "location") {
      loc = &v;
      break;
    }
  if (!loc) return std::nullopt;
  // Control characters and non-ASCII bytes rule the location out before it is parsed.
  for (unsigned char c : *loc)
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  // A relative location is resolved against the host and path of the current request, so an
  // absolute URL is assembled first.
  std::string host = addr.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  auto base = parse_absolute_url("https://" + host + ":" + std::to_string(addr.port) + cur.path);
  if (!base) return std::nullopt;
  auto u = resolve_url(*base, *loc);
  if (!u || u->scheme != "https" || u->host.empty()) return std::nullopt;
  // Starts from an empty request, so the headers of the current one do not travel to the new
  // address.
  HttpRequest next;
  next.path = u->path.empty() ? "/" : u->path;
  if (u->query) next.query = parse_query(*u->query);
  std::string h = u->host;
  // The brackets come off here because build_request_head and this function add them again where a
  // URL needs them.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  next.host = h;
  next.port = u->port;
  // 307 and 308 repeat the method and share the same body. After 301, 302 or 303 a POST turns into
  // a GET without a body.
  if (status == 307 || status == 308) {
    next.method = cur.method;
    next.body = cur.body;
  } else {
    next.method = 0;
  }
  return next;
}

// The first missing milestone names the phase, so the order of these tests matters. With the
// connection obtained and the headers sent but the request not finished, the answer is
// "send_request".
std::string request_phase_name(const RequestTiming& t) {
  if (!t.wait_connection_ms) return "acquire_connection";
  if (!t.request_headers_sent_ms) return "start_request";
  if (!t.request_finished_ms) return "send_request";
  if (!t.first_response_headers_ms) return "wait_response_headers";
  if (!t.response_completed_ms) return "wait_response_completed";
  return "completed";
}

std::string format_request_timings(const RequestTiming& t) {
  std::string s = "{request_phase: " + request_phase_name(t) + ", attempt: " +
                  std::to_string(t.attempt) + ", max_attempts: " + std::to_string(t.max_attempts) +
                  ", total_ms: " + std::to_string(t.total_ms) +
                  ", attempt_total_ms: " + std::to_string(t.attempt_total_ms);
  // A milestone that was not reached is omitted, which keeps it distinct from one reached at 0 ms.
  auto opt = [&](const char* name, const std::optional<std::uint64_t>& v) {
    if (v) s += std::string(", ") + name + ": " + std::to_string(*v);
  };
  opt("wait_connection_ms", t.wait_connection_ms);
  opt("connect_establish_ms", t.connect_establish_ms);
  // Only 0 and 1 are printed; a larger value leaves the entry out.
  if (t.reused_connection <= 1) s += ", reused_connection: " + std::to_string(t.reused_connection);
  opt("request_headers_sent_ms", t.request_headers_sent_ms);
  opt("request_body_sent_ms", t.request_body_sent_ms);
  opt("request_finished_ms", t.request_finished_ms);
  opt("first_response_headers_ms", t.first_response_headers_ms);
  opt("first_response_data_ms", t.first_response_data_ms);
  opt("response_completed_ms", t.response_completed_ms);
  return s + "}";
}

ExchangeReply new_reply(std::string name, std::string target, std::uint64_t request_id,
                        std::uint8_t client_kind, std::uint8_t origin, std::uint8_t method) {
  ExchangeReply r;
  r.name = std::move(name);
  r.target = std::move(target);
  r.request_id = request_id;
  r.client_kind = client_kind;
  r.origin = origin;
  r.method = method;
  // Starts as an empty buffer and not as null, so a reply can be read before any body is set.
  r.body = std::make_shared<Bytes>();
  return r;
}

// Returns the decoded bytes, or the body it was given when there is no Brotli encoding, the data
// is damaged or the limit would be passed. Partial output is never returned.
SharedBytes decode_body(const Pairs& headers, SharedBytes body, std::size_t limit) {
  bool br = false;
  for (auto& [n, v] : headers)
    if (iequals(n, "content-encoding") && ascii_lower(v).find("br") != std::string::npos) {
      br = true;
      break;
    }
  if (!br || !body) return body;
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return body;
  auto out = std::make_shared<Bytes>();
  const std::uint8_t* next_in = body->data();
  std::size_t avail_in = body->size();
  std::uint8_t buf[16384];
  bool ok = false;
  for (;;) {
    std::uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    auto r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    std::size_t produced = sizeof buf - avail_out;
    // Tested before the chunk is added, so the output never grows beyond the limit.
    if (out->size() + produced > limit) break;
    out->insert(out->end(), buf, buf + produced);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes left over after the end of the Brotli stream count as a failure.
      ok = avail_in == 0;
      break;
    }
    // The decoder has already advanced the input pointer and count, so the next round simply
    // offers an empty buffer.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    break;  // error, or input ended early
  }
  BrotliDecoderDestroyInstance(st);
  return ok ? SharedBytes(out) : body;
}

namespace {
// The packer needs nothing more than a write method. The target is held by reference and must
// outlive this object.
struct VecBuf {
  Bytes& b;
  void write(const char* p, std::size_t n) { b.insert(b.end(), p, p + n); }
};
}  // namespace

// Takes the top-level map apart: {"code": 0, "msg": "ok", "list": [1]} yields code 0, message "ok"
// and data {"list": [1]}. Malformed input makes the unpacker throw, which is caught and answered
// with nothing.
std::optional<Envelope> split_envelope(const Bytes& body) {
  try {
    std::size_t off = 0;
    // An element takes at least one byte, so the body size bounds every count and length the input
    // may declare. Nesting is limited to 1024 levels.
    auto oh = msgpack::unpack(reinterpret_cast<const char*>(body.data()), body.size(), off, nullptr,
                              nullptr,
                              msgpack::unpack_limit(body.size(), body.size(), body.size(), body.size(),
                                                    body.size(), 1024));
    // The map must fill the whole body; trailing bytes make it invalid.
    if (off != body.size()) return std::nullopt;
    const auto& o = oh.get();
    if (o.type != msgpack::type::MAP) return std::nullopt;
    std::optional<std::int32_t> code;
    std::string msg;
    // These point into the unpacked object, so they hold only while oh is alive.
    std::vector<const msgpack::object_kv*> kept;
    for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
      auto& kv = o.via.map.ptr[i];
      if (kv.key.type == msgpack::type::STR) {
        std::string_view k(kv.key.via.str.ptr, kv.key.via.str.size);
        if (k == "code") {
          // A value of another type or outside the 32-bit range is ignored but still dropped from
          // the data. If no valid code turns up, the body is not an envelope.
          if (kv.val.type == msgpack::type::POSITIVE_INTEGER && kv.val.via.u64 <= INT32_MAX)
            code = static_cast<std::int32_t>(kv.val.via.u64);
          else if (kv.val.type == msgpack::type::NEGATIVE_INTEGER && kv.val.via.i64 >= INT32_MIN)
            code = static_cast<std::int32_t>(kv.val.via.i64);
          continue;
        }
        if (k == "msg") {
          if (kv.val.type == msgpack::type::STR)
            msg = sanitize_utf8(std::string_view(kv.val.via.str.ptr, kv.val.via.str.size));
          continue;
        }
      }
      // Other entries, including those whose key is not a string, keep their order.
      kept.push_back(&kv);
    }
    if (!code) return std::nullopt;
    auto data = std::make_shared<Bytes>();
    VecBuf vb{*data};
    msgpack::packer<VecBuf> pk(vb);
    // When nothing but code and msg was present, this still writes an empty map, so the data is
    // valid MessagePack.
    pk.pack_map(static_cast<std::uint32_t>(kept.size()));
    for (auto* kv : kept) {
      pk.pack(kv->key);
      pk.pack(kv->val);
    }
    return Envelope{msg, data, *code};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace tavo::transport
