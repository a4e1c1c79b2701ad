/*
 * Tests whether a node can carry traffic to a check host by sending two HTTP/1.1 GETs through one
 * of three kinds of tunnel and expecting a 204 for both. ProbeSessions::start spawns job, which
 * runs run_probe as a second coroutine, watches it for completion or a cancel, and passes one
 * ProbeReply to the sink. run_probe opens the channel, and the exchange functions send the warm-up
 * and the final request over it. StageTimer objects write the stage and its duration into the
 * shared ProbeProgress. The run and exchange functions return a failure text, or nothing on
 * success.
 */
#include "core/transport/probe.hpp"

#include "core/transport/deadline.hpp"
#include "core/transport/url.hpp"
#include "lib/async/runtime.hpp"
#include "lib/quic/trust_check.hpp"

#include <msgpack.hpp>

#include <cstring>

namespace tavo::transport {

std::string probe_stage_name(std::uint8_t s) {
  static const char* names[] = {"start",         "tcp_connect", "tls_handshake", "h2_transport_init",
                                "yamux_create",  "host_lookup", "quic_connect",  "open_channel",
                                "warmup",        "request"};
  // Code 0 and codes above 9 both read as "start", which keeps the index inside the table.
  return s >= 1 && s <= 9 ? names[s] : "start";
}

// The stage is published on construction and its duration on destruction, so a scope left early by
// co_return or an exception is still recorded. The stage value is not reset at the end: after a
// failure it names the last stage entered.
StageTimer::StageTimer(ProbeProgress& p, std::uint8_t stage)
    : p_(p), stage_(stage), start_(std::chrono::steady_clock::now()) {
  p_.stage.store(stage);
}

StageTimer::~StageTimer() {
  auto d = std::chrono::steady_clock::now() - start_;
  std::lock_guard l(p_.m);
  p_.steps.emplace_back(stage_, std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// Splits at the last colon, so "[::1]:443" gives the host "[::1]" with its brackets and port 443.
// A bare "::1:443" is refused, because its host part holds colons without brackets around it.
std::optional<std::pair<std::string, std::uint16_t>> parse_probe_endpoint(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  std::string_view port = text.substr(colon + 1);
  if (host.empty()) return std::nullopt;
  if (host.find(':') != std::string::npos && !(host.front() == '[' && host.back() == ']')) return std::nullopt;
  if (!port.empty() && port[0] == '+') port.remove_prefix(1);
  if (port.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so v is at most 65535 before the next step and 65535 * 10 + 9
    // still fits in 32 bits. Long digit strings are refused here instead of wrapping round.
    if (v > 65535) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return std::pair{host, static_cast<std::uint16_t>(v)};
}

// Takes one head, with its closing blank line, off the front of buf. An incomplete head leaves buf
// unchanged, so the caller appends more data and calls again.
std::variant<HeadIncomplete, std::string, HeadFailure> read_response_head(Bytes& buf) {
  if (buf.size() < 4) return HeadIncomplete{};
  static const std::uint8_t term[] = {'\r', '\n', '\r', '\n'};
  auto it = std::search(buf.begin(), buf.end(), std::begin(term), std::end(term));
  if (it == buf.end()) {
    if (buf.size() > 16384) return HeadFailure{"response head too large"};
    return HeadIncomplete{};
  }
  auto end = it + 4;
  std::string head(buf.begin(), end);
  // Bytes after the blank line stay in buf for the next exchange on the same channel. "HTTP/1.1
  // 204 No Content\r\n\r\nHT" leaves "HT".
  buf.erase(buf.begin(), end);
  return sanitize_utf8(head);
}

// An empty result means success here and a string is the failure. "HTTP/1.1 200 OK" comes back as
// "response malformed: HTTP/1.1 200 OK".
std::optional<std::string> check_204_response(std::string_view head) {
  std::size_t i = 0;
  // Leading white space (ASCII and the common Unicode spaces).
  while (i < head.size()) {
    unsigned char c = static_cast<unsigned char>(head[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
      ++i;
      continue;
    }
    if (head.substr(i, 2) == "\xC2\x85" || head.substr(i, 2) == "\xC2\xA0") {
      i += 2;
      continue;
    }
    if (head.substr(i, 3) == "\xE2\x80\xA8" || head.substr(i, 3) == "\xE2\x80\xA9" ||
        head.substr(i, 3) == "\xE3\x80\x80" || (head.substr(i, 2) == "\xE2\x80" && i + 2 < head.size() &&
                                                 static_cast<unsigned char>(head[i + 2]) <= 0x8A)) {
      i += 3;
      continue;
    }
    break;
  }
  auto rest = head.substr(i);
  if (rest.size() >= 12 && rest.substr(0, 12) == "HTTP/1.1 204") return std::nullopt;
  return "response malformed: " + std::string(head);
}

// The warm-up asks for keep-alive because the second request has to travel over the same channel;
// the second asks for close, as nothing follows it.
std::string probe_request_text(const std::string& check_host, bool keep_alive) {
  return "GET /generate_204 HTTP/1.1\r\nHost: " + check_host + "\r\nConnection: " +
         (keep_alive ? "keep-alive" : "close") + "\r\n\r\n";
}

// Builds the VLESS request header: version, user id, no add-ons, the TCP command, port 80 as two
// big-endian bytes, then a domain name with its length in front. With a 16-byte id and an
// 11-character host it is 34 bytes long.
Bytes channel_open_header(const Bytes& user_id, const std::string& check_host) {
  Bytes h;
  h.push_back(0);
  h.insert(h.end(), user_id.begin(), user_id.end());
  h.push_back(0);
  h.push_back(1);
  h.push_back(0);
  h.push_back(80);
  h.push_back(2);
  h.push_back(static_cast<std::uint8_t>(check_host.size()));
  h.insert(h.end(), check_host.begin(), check_host.end());
  return h;
}

namespace {
// Yamux header fields are big-endian, so 3 is written as 0, 0, 0, 3.
void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// Reads exactly n bytes; a failure text when the stream ends or fails.
asio::awaitable<std::optional<std::string>> read_exact(io::ByteStream& s, std::size_t n, Bytes& out) {
  out.resize(n);
  std::size_t have = 0;
  while (have < n) {
    std::size_t got = 0;
    std::string err;
    try {
      got = co_await s.read_some({out.data() + have, n - have});
    } catch (const std::system_error& e) {
      // An aborted operation is how a cancel arrives, so it is rethrown to unwind the run; other
      // stream errors become text. The exchange functions below follow the same rule.
      if (e.code() == asio::error::operation_aborted) throw;
      err = e.what();
    }
    if (!err.empty()) co_return "probe channel closed: " + err;
    // A read of zero bytes is the end of the stream. The text gives the size asked for, not how
    // much was still to come.
    if (got == 0) co_return "eof while read for " + std::to_string(n);
    have += got;
  }
  co_return std::nullopt;
}
}  // namespace

// Sends one request in a yamux data frame on stream 3, then reads frames until a response head is
// complete. Parsing state lives in ch, so the second call goes on where the first stopped.
asio::awaitable<std::optional<std::string>> yamux_channel_exchange(ProbeYamuxStream& ch,
                                                                  std::string request,
                                                                  std::uint8_t stage,
                                                                  ProbeProgress& progress) {
  StageTimer timer(progress, stage);
  Bytes payload;
  std::uint16_t flags = 0;
  if (ch.open_payload) {
    payload = std::move(*ch.open_payload);
    ch.open_payload.reset();
    // Flag 1 (SYN) opens the stream. It goes with the first frame only: open_payload has just been
    // reset, so the second exchange sends flags 0 and no channel header.
    flags = 1;
  }
  payload.insert(payload.end(), request.begin(), request.end());
  Bytes frame{0, 0, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags)};
  put32(frame, 3);
  put32(frame, static_cast<std::uint32_t>(std::min<std::size_t>(payload.size(), 0xFFFFFFFFu)));
  frame.insert(frame.end(), payload.begin(), payload.end());
  std::string werr;
  try {
    co_await ch.stream->write_all(frame);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    werr = e.what();
  }
  if (!werr.empty()) co_return "probe channel closed: " + werr;
  for (;;) {
    // Tried before each read, because the data may already be in the buffer from an earlier frame.
    // It also comes before the closed test, so a reply that arrives in the same frame as the FIN
    // still counts.
    auto head = read_response_head(ch.response);
    if (auto* h = std::get_if<std::string>(&head)) co_return check_204_response(*h);
    if (auto* f = std::get_if<HeadFailure>(&head)) co_return f->text;
    if (ch.closed) co_return "eof before response head";
    Bytes hdr;
    if (auto e = co_await read_exact(*ch.stream, 12, hdr)) co_return e;
    std::uint8_t type = hdr[1];
    std::uint16_t fl = static_cast<std::uint16_t>((hdr[2] << 8) | hdr[3]);
    std::uint32_t id = (std::uint32_t(hdr[4]) << 24) | (std::uint32_t(hdr[5]) << 16) |
                       (std::uint32_t(hdr[6]) << 8) | hdr[7];
    std::uint32_t len = (std::uint32_t(hdr[8]) << 24) | (std::uint32_t(hdr[9]) << 16) |
                        (std::uint32_t(hdr[10]) << 8) | hdr[11];
    if (type == 3) co_return "connection on goaway";
    if (type > 3) co_return "unexpected yamux frame type " + std::to_string(type);
    Bytes body;
    // Only data frames (type 0) have bytes after the header. In window updates and pings the
    // length field carries a value, and reading that many bytes would lose the frame boundaries.
    if (type == 0 && len > 0) {
      // The length comes from the peer and read_exact allocates all of it at once, so anything
      // above 16 MiB is refused first.
      if (len > (16u << 20)) co_return "probe channel closed: frame too large";
      if (auto e = co_await read_exact(*ch.stream, len, body)) co_return e;
    }
    // Frames of other streams are dropped only here, after their body has been read, so that the
    // next read starts at a frame header.
    if (id != 3) continue;
    // FIN (4) or RST (8) ends the stream; the bytes of this frame are still taken in below.
    if (fl & (4 | 8)) ch.closed = true;
    for (auto b : body) {
      // The VLESS response header comes before the first reply: a version byte, then the length of
      // the add-ons to skip. A prefix of 0, 3 drops three more bytes. The counters are in ch
      // because the header may be split over frames, and once used up they let later bytes
      // straight through.
      if (ch.prefix_have < 2) {
        ch.prefix[ch.prefix_have++] = b;
        if (ch.prefix_have == 2) ch.skip = ch.prefix[1];
        continue;
      }
      if (ch.skip > 0) {
        --ch.skip;
        continue;
      }
      ch.response.push_back(b);
    }
  }
}

// Writes the request as a piece of the open request body and looks for the reply in the response
// body. The HTTP/1.1 exchange is thus nested inside a single HTTP/2 stream.
asio::awaitable<std::optional<std::string>> h2_channel_exchange(H2ProbeChannel& ch, std::string request,
                                                              std::uint8_t stage, ProbeProgress& progress,
                                                              const std::string& check_host) {
  StageTimer timer(progress, stage);
  std::string err;
  try {
    co_await ch.response.write_body(Bytes(request.begin(), request.end()));
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    err = "request body closed";
  } catch (const std::exception&) {
    err = "request body closed";
  }
  if (!err.empty()) co_return "probe channel closed: " + err;
  for (;;) {
    auto head = read_response_head(ch.buffer);
    if (auto* h = std::get_if<std::string>(&head)) co_return check_204_response(*h);
    if (auto* f = std::get_if<HeadFailure>(&head)) co_return f->text;
    try {
      // The outer status comes once per stream, so only the first exchange waits for it. It tells
      // whether the node accepted the channel; the 204 of the check host is tested separately, in
      // the body.
      if (!ch.head_seen) {
        co_await ch.response.wait_headers();
        ch.head_seen = true;
        int st = ch.response.status();
        if (st < 200 || st > 299)
          co_return "status " + std::to_string(st) + " is not success for " + check_host + ":80";
      }
      auto chunk = co_await ch.response.next_data();
      // No chunk means that the response body has ended, and with it the chance of a complete
      // head.
      if (!chunk) co_return std::string("eof before response head");
      ch.buffer.insert(ch.buffer.end(), chunk->begin(), chunk->end());
    } catch (const std::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      err = e.what();
    } catch (const std::exception& e) {
      err = e.what();
    }
    if (!err.empty()) co_return "probe channel closed: " + err;
  }
}

// Same course as the HTTP/2 exchange, but over a raw QUIC stream, with no outer status or framing
// to remove.
asio::awaitable<std::optional<std::string>> quic_channel_exchange(QuicProbeChannel& ch, std::string request,
                                                                std::uint8_t stage, ProbeProgress& progress) {
  StageTimer timer(progress, stage);
  std::string err;
  try {
    co_await ch.stream->write_all(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    err = e.code().message();
  }
  if (!err.empty()) co_return "probe channel closed: " + err;
  std::uint8_t piece[4096];
  for (;;) {
    auto head = read_response_head(ch.buffer);
    if (auto* h = std::get_if<std::string>(&head)) co_return check_204_response(*h);
    if (auto* f = std::get_if<HeadFailure>(&head)) co_return f->text;
    std::size_t got = 0;
    try {
      got = co_await ch.stream->read_some(piece);
    } catch (const std::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      err = e.code().message();
    }
    if (!err.empty()) co_return "probe channel closed: " + err;
    if (got == 0) co_return std::string("eof before response head");
    ch.buffer.insert(ch.buffer.end(), piece, piece + got);
  }
}

// Returns the header that opens a channel over QUIC, a MessagePack map with a two-byte big-endian
// length in front, or a failure text. A map of 300 bytes starts with 1, 44.
std::variant<Bytes, std::string> encode_control_header(const std::string& token, const std::string& check_host) {
  msgpack::sbuffer buf;
  try {
    msgpack::packer<msgpack::sbuffer> pk(buf);
    // The count must match the key and value pairs packed below; a new field needs it raised, or
    // the reader would take the map to end early.
    pk.pack_map(5);
    pk.pack(std::string("command"));
    pk.pack(std::string("tcp"));
    pk.pack(std::string("token"));
    pk.pack(token);
    pk.pack(std::string("addr"));
    pk.pack_nil();
    pk.pack(std::string("host"));
    pk.pack(check_host + ":80");
    pk.pack(std::string("lane_id"));
    pk.pack_nil();
  } catch (const std::exception& e) {
    return std::string("control header: ") + e.what();
  }
  // 65535 is the largest size the two length bytes can express.
  if (buf.size() >= 65536) return std::string("control header too large");
  Bytes out{static_cast<std::uint8_t>(buf.size() >> 8), static_cast<std::uint8_t>(buf.size())};
  out.insert(out.end(), buf.data(), buf.data() + buf.size());
  return out;
}

namespace {
asio::awaitable<std::optional<std::string>> run_vless(ProbeRequest req, std::string host, std::uint16_t port,
                                                      std::shared_ptr<ProbeProgress> p,
                                                      std::shared_ptr<const ProbeEnv> env) {
  // Checked before any connecting: the id is copied whole into vp.user_id and written into the
  // channel header without a length, so its size has to be fixed.
  if (req.user_id.size() != 16) co_return "invalid vless uuid length " + std::to_string(req.user_id.size());
  ProbeYamuxStream ch;
  {
    StageTimer t(*p, kStageTcpConnect);
    auto sock = co_await connect_tcp(host, port);
    if (auto* f = std::get_if<TransportFailure>(&sock)) co_return f->message;
    ch.stream = std::make_unique<io::TcpStream>(std::move(std::get<asio::ip::tcp::socket>(sock)));
  }
  {
    StageTimer t(*p, kStageYamuxCreate);
    VlessParams vp;
    vp.server_name = req.domain;
    vp.public_key = req.public_key;
    // Spreads the 64-bit number over eight bytes, highest first: 0x0102030405060708 gives 1, 2, 3
    // and so on up to 8.
    for (int i = 0; i < 8; ++i) vp.short_id[i] = static_cast<std::uint8_t>(req.short_id >> (56 - 8 * i));
    std::copy(req.user_id.begin(), req.user_id.end(), vp.user_id.begin());
    vp.destination = env->settings.yamux_pseudo_host;
    // The TCP stream moves into the handshake, and the stream that comes back takes its place in
    // ch.
    auto v = co_await vless_connect(env->vless, std::move(ch.stream), std::move(vp));
    if (auto* f = std::get_if<TransportFailure>(&v)) co_return f->message;
    ch.stream = std::move(std::get<std::unique_ptr<io::ByteStream>>(v));
  }
  {
    StageTimer t(*p, kStageOpenChannel);
    // Nothing is sent in this stage. The header travels with the warm-up request, so a channel the
    // node refuses shows up as a warm-up failure.
    ch.open_payload = channel_open_header(req.user_id, env->settings.check_host);
  }
  if (auto e = co_await yamux_channel_exchange(ch, probe_request_text(env->settings.check_host, true),
                                               kStageWarmup, *p))
    co_return e;
  if (auto e = co_await yamux_channel_exchange(ch, probe_request_text(env->settings.check_host, false),
                                               kStageRequest, *p))
    co_return e;
  // The closing frame, then the write side shut down; neither can fail the run.
  try {
    Bytes close{1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    co_await ch.stream->write_all(close);
    co_await ch.stream->shutdown_write();
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

std::string quic_failure(quic::QuicError e, const std::string& detail) {
  std::string t = quic::quic_error_text(e);
  if (!detail.empty()) t += ": " + detail;
  return t;
}

// Everything a QUIC probe opened; released however the run ends.
struct QuicRunObjects {
  std::shared_ptr<quic::UdpDatagramSocket> socket;
  std::shared_ptr<quic::Endpoint> endpoint;
  std::shared_ptr<quic::Connection> connection;
  QuicProbeChannel channel;
  // Releases from the inside out: the stream first, then the connection, the endpoint and the
  // socket beneath them. The tests are needed because a run can end before some of these exist.
  ~QuicRunObjects() {
    channel.stream.reset();
    if (connection) connection->close(0, {});
    if (endpoint) endpoint->close();
    if (socket) socket->close();
  }
};

asio::awaitable<std::optional<std::string>> run_quic(ProbeRequest req, std::string host, std::uint16_t port,
                                                     std::shared_ptr<ProbeProgress> p,
                                                     std::shared_ptr<const ProbeEnv> env) {
  auto ex = co_await asio::this_coro::executor;
  while (!host.empty() && host.front() == '[') host.erase(0, 1);
  while (!host.empty() && host.back() == ']') host.pop_back();
  std::error_code ec;
  // A literal address needs no lookup, so the host_lookup stage is recorded only for names.
  // Brackets were removed above because make_address does not accept them.
  auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    StageTimer t(*p, kStageHostLookup);
    asio::ip::udp::resolver r(ex);
    auto [rec, res] = co_await r.async_resolve(host, std::to_string(port), io::use_nothrow);
    if (rec) co_return "failed host lookup: " + rec.message();
    if (res.empty()) co_return "no resolved ip found for " + host;
    // Only the first address found is tried; there is no fallback to the others.
    addr = res.begin()->endpoint().address();
  }
  const asio::ip::udp::endpoint target(addr, port);
  QuicRunObjects objs;
  {
    StageTimer t(*p, kStageQuicConnect);
    try {
      asio::ip::udp::socket s(ex);
      s.open(target.protocol());
      if (target.address().is_v6()) {
        // The target itself is IPv6 here, so the socket works even if dual-stack mode cannot be
        // set, and the error is ignored.
        std::error_code ignored;
        s.set_option(asio::ip::v6_only(false), ignored);
      }
      // Port 0 lets the system choose a free local port.
      s.bind(asio::ip::udp::endpoint(target.protocol(), 0));
      objs.socket = std::make_shared<quic::UdpDatagramSocket>(std::move(s));
      objs.endpoint = quic::Endpoint::create(ex, objs.socket);
      objs.socket->start_receiving(objs.endpoint);
    } catch (const std::system_error& e) {
      co_return "quic bind: " + e.code().message();
    } catch (const std::exception& e) {
      co_return std::string("quic bind: ") + e.what();
    }
    quic::ClientConfig cc;
    cc.server_name = env->settings.probe_quic_server_name;
    // TLS 1.3 only (the QUIC layer allows nothing else), the shared
    // certificate verifier, no client certificate and no ALPN list.
    auto verifier = trust::shared_trust_verifier();
    if (!verifier) co_return std::string("tls config: certificate verifier unavailable");
    cc.peer = quic::trust_peer_check(verifier);
    auto r = co_await objs.endpoint->connect(target, std::move(cc));
    // A configuration error is reported apart from the rest, as it lies on this side and says
    // nothing about the node.
    if (r.error == quic::QuicError::Config) co_return "tls config: " + quic_failure(r.error, r.detail);
    if (r.error != quic::QuicError::None || !r.connection)
      co_return "quic connect: " + quic_failure(r.error, r.detail);
    objs.connection = std::move(r.connection);
  }
  {
    StageTimer t(*p, kStageOpenChannel);
    auto opened = co_await objs.connection->open_bidi();
    if (!opened.stream) {
      // If the connection has failed as a whole, its own error explains more than the refusal to
      // open a stream, so it is preferred.
      auto e = objs.connection->closed() && objs.connection->error() != quic::QuicError::None
                   ? quic_failure(objs.connection->error(), objs.connection->error_detail())
                   : quic_failure(opened.error, {});
      co_return "probe channel closed: " + e;
    }
    objs.channel.stream = std::move(opened.stream);
    auto header = encode_control_header(req.token, env->settings.check_host);
    if (auto* f = std::get_if<std::string>(&header)) co_return *f;
    std::string err;
    try {
      co_await objs.channel.stream->write_all(std::get<Bytes>(header));
    } catch (const std::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      err = e.code().message();
    }
    if (!err.empty()) co_return "probe channel closed: " + err;
  }
  if (auto e = co_await quic_channel_exchange(objs.channel, probe_request_text(env->settings.check_host, true),
                                              kStageWarmup, *p))
    co_return e;
  if (auto e = co_await quic_channel_exchange(objs.channel, probe_request_text(env->settings.check_host, false),
                                              kStageRequest, *p))
    co_return e;
  co_return std::nullopt;
}
}  // namespace

// The endpoint is checked before any StageTimer exists, so a malformed one fails with no steps
// recorded.
asio::awaitable<std::optional<std::string>> run_probe(ProbeRequest req, std::shared_ptr<ProbeProgress> p,
                                                      std::shared_ptr<const ProbeEnv> env) {
  auto ep = parse_probe_endpoint(req.endpoint);
  if (!ep) co_return req.endpoint + " is not a valid endpoint";
  switch (req.kind) {
    case ProbeChannelKind::vless:
      co_return co_await run_vless(std::move(req), ep->first, ep->second, p, env);
    case ProbeChannelKind::h2: {
      // TCP and TLS toward the node, then one HTTP/2 stream whose request body is fed
      // exchange by exchange.
      std::optional<asio::ip::tcp::socket> sock;
      {
        StageTimer t(*p, kStageTcpConnect);
        auto r = co_await connect_tcp(ep->first, ep->second);
        if (auto* f = std::get_if<TransportFailure>(&r)) co_return f->message;
        sock.emplace(std::move(std::get<asio::ip::tcp::socket>(r)));
      }
      std::unique_ptr<io::TlsStream> tls;
      {
        StageTimer t(*p, kStageTlsHandshake);
        auto r = co_await tls_connect(std::move(*sock), env->settings.probe_domain, TlsMode::h2);
        if (auto* f = std::get_if<TransportFailure>(&r)) co_return f->message;
        tls = std::move(std::get<std::unique_ptr<io::TlsStream>>(r));
      }
      std::shared_ptr<h2::ClientConnection> conn;
      {
        StageTimer t(*p, kStageH2TransportInit);
        try {
          conn = h2::ClientConnection::start(std::move(tls));
        } catch (const std::exception& e) {
          co_return std::string("http2 handshake: ") + e.what();
        }
      }
      struct Closer {
        std::shared_ptr<h2::ClientConnection> c;
        // Closes the connection on every way out from here on. ch is declared later and so
        // destroyed first, while the connection is still open.
        ~Closer() { c->close(); }
      } closer{conn};
      H2ProbeChannel ch;
      {
        StageTimer t(*p, kStageOpenChannel);
        h2::Request r;
        r.method = "POST";
        r.authority = env->settings.probe_domain;
        r.path = "/stream";
        r.headers = {{"authorization", req.token}, {"server", env->settings.check_host + ":80"}};
        // Keeps the request body open after submit, so that both exchanges can write into it.
        r.streaming_body = true;
        if (auto why = h2::check_request(r)) co_return "invalid probe request: " + *why;
        try {
          ch.response = co_await conn->submit(std::move(r));
        } catch (const std::system_error& e) {
          if (e.code() == asio::error::operation_aborted) throw;
          co_return std::string("probe channel closed: ") + e.what();
        } catch (const std::exception& e) {
          co_return std::string("probe channel closed: ") + e.what();
        }
      }
      if (auto e = co_await h2_channel_exchange(ch, probe_request_text(env->settings.check_host, true),
                                                kStageWarmup, *p, env->settings.check_host))
        co_return e;
      if (auto e = co_await h2_channel_exchange(ch, probe_request_text(env->settings.check_host, false),
                                                kStageRequest, *p, env->settings.check_host))
        co_return e;
      co_return std::nullopt;
    }
    case ProbeChannelKind::quic:
      co_return co_await run_quic(std::move(req), ep->first, ep->second, p, env);
  }
  co_return std::string("unknown probe kind");
}

// ---------------------------------------------------------------- sessions

struct ProbeSessions::Session {
  explicit Session(std::uint64_t id) : id(id) {}
  std::uint64_t id;
  std::shared_ptr<ProbeProgress> progress = std::make_shared<ProbeProgress>();
  std::atomic<bool> cancelled{false};
  std::mutex wm;
  std::weak_ptr<asio::steady_timer> waiter;
  // May be called from any thread. The flag is set before the timer is cancelled, so job sees it
  // when it wakes. The cancel is posted because the timer belongs to the job's strand.
  void signal() {
    cancelled = true;
    std::shared_ptr<asio::steady_timer> t;
    {
      std::lock_guard l(wm);
      t = waiter.lock();
    }
    if (t) asio::post(t->get_executor(), [t] { t->cancel(); });
  }
};

ProbeSessions::ProbeSessions(std::shared_ptr<const ProbeEnv> env, ReplySink sink)
    : env_(std::move(env)), sink_(std::move(sink)) {}

ProbeSessions::~ProbeSessions() {
  // Jobs use this object's members, so the runtime is stopped while they still exist. It is null
  // if no start got as far as creating it.
  if (runtime_) runtime_->stop();
}

// Returns the session id, or 0 when nothing was started: an unknown kind, or a runtime that could
// not be created.
std::uint64_t ProbeSessions::start(std::uint64_t client, ProbeRequest req) {
  if (static_cast<std::uint32_t>(req.kind) > 2) return 0;
  std::call_once(runtime_once_, [&] {
    try {
      runtime_ = std::make_unique<async::Runtime>("tavo-probe", 2);
    } catch (...) {
      // The exception is swallowed, so call_once counts as done and the failure is final for this
      // object; later calls return 0 without another attempt.
      runtime_failed_ = true;
    }
  });
  if (runtime_failed_ || !runtime_) return 0;
  auto id = next_id_.fetch_add(1);
  auto s = std::make_shared<Session>(id);
  {
    std::lock_guard l(m_);
    // Entered before the job is spawned, since a fast job could otherwise erase its id first and
    // leave a dead session in the map.
    sessions_[id] = s;
  }
  // The job and the run it spawns share this strand, so they take turns and do not touch their
  // timer and state at the same time.
  auto strand = asio::make_strand(runtime_->executor());
  asio::co_spawn(strand, job(s, std::move(req), client), asio::detached);
  return id;
}

void ProbeSessions::cancel(std::uint64_t id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(m_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    s = it->second;
  }
  // The session lock is released by now; the shared pointer keeps the session alive even if the
  // job erases it meanwhile.
  s->signal();
}

std::optional<std::string> ProbeSessions::stage(std::uint64_t id) {
  std::lock_guard l(m_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return probe_stage_name(it->second->progress->stage.load());
}

// Outcome 0 is success, 1 a failure and 2 a cancel. A session cancelled before this point skips
// the run but still sends its reply.
asio::awaitable<void> ProbeSessions::job(std::shared_ptr<Session> s, ProbeRequest req, std::uint64_t client) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex);
  {
    std::lock_guard l(s->wm);
    s->waiter = timer;
  }
  std::uint8_t outcome = 0;
  std::string error;
  if (!s->cancelled) {
    auto st = std::make_shared<detail::DeadlineState<std::optional<std::string>>>(ex);
    asio::co_spawn(ex, detail::deadline_runner<std::optional<std::string>>(st, run_probe(std::move(req), s->progress, env_)),
                   asio::bind_cancellation_slot(st->cancel.slot(), asio::detached));
    for (;;) {
      // Tested before done, so a cancel wins over a run that finished at the same moment.
      if (s->cancelled) {
        outcome = 2;
        st->cancel.emit(asio::cancellation_type::all);
        // Let the run unwind so that its current stage is recorded.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        // Looks every 20 ms and gives up after about a second, so a run slow to stop cannot hold
        // back the reply for long.
        while (!st->done && std::chrono::steady_clock::now() < until) {
          st->timer.expires_after(std::chrono::milliseconds(20));
          co_await st->timer.async_wait(io::use_nothrow);
        }
        break;
      }
      if (st->done) {
        // The result is nested: no outer value means that the run threw or gave nothing, while an
        // empty inner one means success and leaves outcome at 0.
        if (st->error || !st->result) {
          outcome = 1;
          error = "probe failed";
        } else if (*st->result) {
          outcome = 1;
          error = **st->result;
        }
        break;
      }
      {
        std::lock_guard l(s->wm);
        // This pointer shares ownership of st but points at its timer, so a signal in progress
        // keeps the whole state alive and not just a member of it.
        s->waiter = std::shared_ptr<asio::steady_timer>(st, &st->timer);
      }
      // A cancel that lands before the wait starts has nothing to wake; the 50 ms limit makes the
      // loop look at the flag again anyway.
      st->timer.expires_after(std::chrono::milliseconds(50));
      co_await st->timer.async_wait(io::use_nothrow);
    }
  } else {
    outcome = 2;
  }
  {
    std::lock_guard l(m_);
    // Done before the sink is called, so by the time the reply arrives stage() finds nothing and
    // cancel() has no effect.
    sessions_.erase(s->id);
  }
  ProbeReply r;
  r.session_id = s->id;
  r.outcome = outcome;
  r.error = outcome == 1 ? error : std::string();
  {
    // After a cancel, a run that did not unwind in time may still add steps, so the list is read
    // under its lock.
    std::lock_guard l(s->progress->m);
    for (auto& [stage, d] : s->progress->steps)
      r.steps.push_back({probe_stage_name(stage), static_cast<std::uint64_t>(d.count() / 1000)});
  }
  // Unlike the steps, this also names a stage that was still running when the job gave up waiting.
  r.stage = probe_stage_name(s->progress->stage.load());
  sink_(client, std::move(r));
}

}  // namespace tavo::transport
