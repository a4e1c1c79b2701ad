/*
 * Exercises the connection probe against peers on the loopback interface, after two tests of its
 * parsing helpers. Each channel test runs a peer on its own thread, gives ProbeSessions an
 * environment and a reply sink, starts a request and blocks in wait_one until the reply comes. It
 * then compares the outcome (0 success, 1 failure, 2 cancelled), the last stage, the error and the
 * ordered steps. Peers and sink are filled from other threads, so what they record is read under
 * their mutex. Sessions are declared after the peer and sink they use, so they are destroyed
 * first.
 */
#include "core/transport/probe.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

using namespace tavo::transport;
using namespace std::chrono_literals;

// Stage 10 has no name of its own and reads as "start".
TEST(Probe, StageNamesAndEndpoints) {
  EXPECT_EQ(probe_stage_name(0), "start");
  EXPECT_EQ(probe_stage_name(9), "request");
  EXPECT_EQ(probe_stage_name(10), "start");
  // A plus sign before the port is accepted, and an IPv6 address needs brackets to keep its colons
  // apart from the port's.
  for (auto ok : {"10.0.0.1:443", "10.0.0.1:+443", "[fe80::1]:443", "node.example:8443"})
    EXPECT_TRUE(parse_probe_endpoint(ok)) << ok;
  // Refused here: no port, no host, port 0, 65536 (one past the 16-bit range), a minus sign, a
  // plus without digits, IPv6 without brackets, and hex digits in the port.
  for (auto bad : {"10.0.0.1", ":443", "10.0.0.1:0", "10.0.0.1:65536", "10.0.0.1:-1", "10.0.0.1:+",
                   "fe80::1:443", "h:4a"})
    EXPECT_FALSE(parse_probe_endpoint(bad)) << bad;
}

TEST(Probe, ResponseHeads) {
  // read_response_head takes one head off the front of the buffer it is given, so two responses
  // sent back to back need two calls and leave the buffer empty. check_204_response returns an
  // error text, and no value means the head was accepted.
  auto bytes = [](std::string s) { return Bytes(s.begin(), s.end()); };
  Bytes two = bytes("HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n");
  auto first = read_response_head(two);
  ASSERT_TRUE(std::holds_alternative<std::string>(first));
  EXPECT_FALSE(check_204_response(std::get<std::string>(first)));
  auto second = read_response_head(two);
  ASSERT_TRUE(std::holds_alternative<std::string>(second));
  EXPECT_TRUE(two.empty());
  // Without the closing blank line the head counts as incomplete, not as failed, so a caller can
  // read more and try again.
  Bytes partial = bytes("HTTP/1.1 204");
  EXPECT_TRUE(std::holds_alternative<HeadIncomplete>(read_response_head(partial)));
  // 16385 is one byte more than 16 KiB. With no blank line in it, the buffer fails for its size
  // instead of asking for still more input.
  Bytes huge(16385, 'a');
  auto h = read_response_head(huge);
  ASSERT_TRUE(std::holds_alternative<HeadFailure>(h));
  EXPECT_EQ(std::get<HeadFailure>(h).text, "response head too large");
  // Blank lines and spaces before the status line are tolerated, and the reason phrase can be
  // anything.
  EXPECT_FALSE(check_204_response("\r\n\r\n  HTTP/1.1 204 x\r\n\r\n"));
  // Another success status is still an error, and the message quotes the whole head, line ends
  // included.
  EXPECT_EQ(*check_204_response("HTTP/1.1 200 OK\r\n\r\n"), "response malformed: HTTP/1.1 200 OK\r\n\r\n");
  // The status alone is not enough: 204 under HTTP/1.0 is refused.
  EXPECT_TRUE(check_204_response("HTTP/1.0 204 No Content\r\n\r\n"));
}

namespace {

// Appends v with the high byte first, through shifts of 24, 16, 8 and 0. For example 65536 becomes
// 0, 1, 0, 0.
void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
// Builds a yamux frame: version 0, type, two bytes of flags, four of stream id and four of length,
// 12 header bytes in all, then the payload.
Bytes frame(std::uint8_t type, std::uint16_t flags, std::uint32_t id, const Bytes& payload, std::uint32_t len = 0) {
  Bytes f{0, type, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags)};
  put32(f, id);
  // In a data frame (type 0) the length counts the payload. In other types the field has its own
  // meaning, such as the credit in a window update, so the caller passes it in len.
  put32(f, type == 0 ? static_cast<std::uint32_t>(payload.size()) : len);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// A node that speaks the probe's yamux framing: answers each request on
// stream 3 with a 204, after a VLESS response header and some noise.
struct Node {
  asio::io_context io;
  // Port 0 lets the system pick a free port, which port() reads back. The socket listens from here
  // on, so a probe can connect as soon as the constructor returns.
  asio::ip::tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread th;
  // Guards frames and flags, which the serving thread fills while the test reads them.
  std::mutex m;
  std::vector<Bytes> frames;  // received frame payloads with flags
  // Filled together with frames, so the same index in both means the same frame.
  std::vector<std::uint16_t> flags;
  // Length of the addon announced in the VLESS response header. Being nonzero, it makes the probe
  // skip bytes before the HTTP answer.
  std::uint8_t addon_len = 3;
  Node() {
    // Spawned before the thread starts, because run() returns at once when there is no work.
    asio::co_spawn(io, serve(), asio::detached);
    th = std::thread([this] { io.run(); });
  }
  // stop() ends run() even with an accept or read pending, and the join keeps the thread from
  // touching members that are being destroyed.
  ~Node() {
    io.stop();
    th.join();
  }
  std::uint16_t port() { return acc.local_endpoint().port(); }
  // Serves a single connection until a read fails. The first data frame gets the answer with the
  // VLESS header and noise, the second a plain answer, and later ones are just recorded.
  asio::awaitable<void> serve() {
    auto [ec, s] = co_await acc.async_accept(tavo::io::use_nothrow);
    if (ec) co_return;
    int answered = 0;
    for (;;) {
      Bytes hdr(12);
      auto [e1, n1] = co_await asio::async_read(s, asio::buffer(hdr), tavo::io::use_nothrow);
      if (e1) co_return;
      // The length is big-endian in bytes 8 to 11. The first byte is widened to unsigned because a
      // shift by 24 can reach the sign bit of an int.
      std::uint32_t len = (std::uint32_t(hdr[8]) << 24) | (hdr[9] << 16) | (hdr[10] << 8) | hdr[11];
      // A data frame alone is followed by payload. In a window update the field is credit, and
      // reading that many bytes would wait for data that does not come.
      Bytes payload(hdr[1] == 0 ? len : 0);
      if (!payload.empty()) {
        auto [e2, n2] = co_await asio::async_read(s, asio::buffer(payload), tavo::io::use_nothrow);
        if (e2) co_return;
      }
      {
        // The inner scope releases the lock before the coroutine can suspend in the write below.
        std::lock_guard l(m);
        frames.push_back(payload);
        flags.push_back(static_cast<std::uint16_t>((hdr[2] << 8) | hdr[3]));
      }
      if (hdr[1] != 0 || answered >= 2) continue;
      Bytes out;
      std::string answer = "HTTP/1.1 204 No Content\r\n\r\n";
      Bytes ans(answer.begin(), answer.end());
      if (answered == 0) {
        // A window update, then data for stream 5, which is not the stream the answers use. The
        // probe has to pass over both to find its answer.
        auto noise = frame(1, 0, 3, {}, 65536);
        out.insert(out.end(), noise.begin(), noise.end());
        auto other = frame(0, 0, 5, {9, 9, 9});
        out.insert(out.end(), other.begin(), other.end());
        // The header says how long the addon is, but the addon itself comes in the next frame, so
        // the probe must carry its parsing state from frame to frame.
        Bytes vless_header{0, addon_len};
        auto f1 = frame(0, 2, 3, vless_header);
        out.insert(out.end(), f1.begin(), f1.end());
        // The addon bytes and the 204 head share a frame, so skipping one byte too many or too few
        // would spoil the status line.
        Bytes rest(addon_len, 7);
        rest.insert(rest.end(), ans.begin(), ans.end());
        auto f2 = frame(0, 0, 3, rest);
        out.insert(out.end(), f2.begin(), f2.end());
      } else {
        auto f = frame(0, 0, 3, ans);
        out.insert(out.end(), f.begin(), f.end());
      }
      ++answered;
      co_await asio::async_write(s, asio::buffer(out), tavo::io::use_nothrow);
    }
  }
};

// A handshake that hands the stream back unchanged, so that the node sees the probe's yamux bytes
// in plain form.
VlessHandshake passthrough() {
  return [](std::unique_ptr<tavo::io::ByteStream> s, VlessParams,
            Bytes) -> asio::awaitable<std::unique_ptr<tavo::io::ByteStream>> { co_return std::move(s); };
}
// A handshake that stays pending for an hour, which holds the probe in one stage long enough to be
// cancelled there.
VlessHandshake never() {
  return [](std::unique_ptr<tavo::io::ByteStream> s, VlessParams,
            Bytes) -> asio::awaitable<std::unique_ptr<tavo::io::ByteStream>> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    // With use_awaitable an aborted wait throws, so cancellation leaves the coroutine here and the
    // return below is not reached.
    co_await t.async_wait(asio::use_awaitable);
    co_return std::move(s);
  };
}

// Hands replies from the thread that delivers them to the waiting test. The sink captures this
// object, so it must outlive the ProbeSessions it was given to.
struct Replies {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::uint64_t, ProbeReply>> got;
  ProbeSessions::ReplySink sink() {
    return [this](std::uint64_t c, ProbeReply r) {
      std::lock_guard l(m);
      got.emplace_back(c, std::move(r));
      cv.notify_all();
    };
  }
  // Removes and returns the oldest reply, so a test that starts probes one after another reads
  // them in turn. After 20 seconds without one it returns a default ProbeReply instead of hanging
  // the run.
  ProbeReply wait_one() {
    std::unique_lock l(m);
    // The condition covers spurious wake-ups and a reply that arrived before the wait began.
    cv.wait_for(l, 20s, [&] { return !got.empty(); });
    if (got.empty()) return {};
    auto r = got.front().second;
    got.erase(got.begin());
    return r;
  }
};

// Default settings with a fixed check host, which the expected request texts and VLESS header
// below depend on.
std::shared_ptr<ProbeEnv> env_with(VlessHandshake h) {
  auto e = std::make_shared<ProbeEnv>(TransportSettings{}, std::move(h));
  e->settings.check_host = "check.example";
  return e;
}

ProbeRequest vless_to(std::uint16_t port) {
  ProbeRequest r;
  r.kind = ProbeChannelKind::vless;
  r.endpoint = "127.0.0.1:" + std::to_string(port);
  // Sixteen bytes, the size of a UUID; the failure test shows 15 being refused.
  r.user_id = Bytes(16, 0xab);
  r.domain = "node.example";
  r.public_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  r.short_id = 0x0102030405060708ull;
  return r;
}

// Keeps the stage names in order, so a whole run compares against one list.
std::vector<std::string> stages(const ProbeReply& r) {
  std::vector<std::string> s;
  for (auto& st : r.steps) s.push_back(st.stage);
  return s;
}

}  // namespace

TEST(Probe, VlessChannelRunsEveryStageAndFramesByHand) {
  Node node;
  Replies replies;
  ProbeSessions sessions(env_with(passthrough()), replies.sink());
  auto id = sessions.start(5, vless_to(node.port()));
  EXPECT_GE(id, 1u);
  auto r = replies.wait_one();
  EXPECT_EQ(r.session_id, id);
  EXPECT_EQ(r.outcome, 0) << r.error;
  // The VLESS handshake has no step of its own: it runs within yamux_create, which is where the
  // cancel test catches it.
  EXPECT_EQ(stages(r), (std::vector<std::string>{"tcp_connect", "yamux_create", "open_channel", "warmup", "request"}));
  EXPECT_EQ(r.stage, "request");
  // By the time the reply arrives the session is forgotten, so its id has no stage.
  EXPECT_FALSE(sessions.stage(id).has_value());
  // The node records both requests before answering them, so the pause merely lets trailing frames
  // settle.
  std::this_thread::sleep_for(100ms);
  std::lock_guard l(node.m);
  ASSERT_GE(node.frames.size(), 2u);
  EXPECT_EQ(node.flags[0], 1);  // SYN with the open payload and the warm-up
  // The payload opens with the VLESS request: version at 0, the user id at 1 to 16, addon length
  // at 17, command at 18 (1 is TCP), port at 19 and 20 (0 and 80), address type at 21, name length
  // at 22 and the name from 23.
  auto& first = node.frames[0];
  EXPECT_EQ(first[0], 0);
  EXPECT_EQ(first[17], 0);
  EXPECT_EQ(first[18], 1);
  EXPECT_EQ(first[20], 80);
  EXPECT_EQ(first[22], std::string("check.example").size());
  // "check.example" has 13 characters, so the warm-up starts at 23 + 13 = 36, in the same frame as
  // the header.
  std::string warm(first.begin() + 23 + 13, first.end());
  EXPECT_EQ(warm, "GET /generate_204 HTTP/1.1\r\nHost: check.example\r\nConnection: keep-alive\r\n\r\n");
  // The stream is already open, so the request goes out without flags. It asks to close the
  // connection, while the warm-up kept it alive for this second exchange.
  EXPECT_EQ(node.flags[1], 0);
  EXPECT_EQ(std::string(node.frames[1].begin(), node.frames[1].end()),
            "GET /generate_204 HTTP/1.1\r\nHost: check.example\r\nConnection: close\r\n\r\n");
}

TEST(Probe, FailuresReportTheirStage) {
  Replies replies;
  ProbeSessions sessions(env_with(passthrough()), replies.sink());
  auto bad = vless_to(1);
  // Without a port the endpoint is refused before any step begins, so the stage is still "start"
  // and there are no steps.
  bad.endpoint = "10.0.0.1";
  sessions.start(1, bad);
  auto r = replies.wait_one();
  EXPECT_EQ(r.outcome, 1);
  EXPECT_EQ(r.error, "10.0.0.1 is not a valid endpoint");
  EXPECT_EQ(r.stage, "start");
  EXPECT_TRUE(r.steps.empty());

  auto uuid = vless_to(1);
  // One byte short of a UUID. The length must be what is reported, not a connection error from
  // port 1.
  uuid.user_id = Bytes(15, 1);
  sessions.start(1, uuid);
  r = replies.wait_one();
  EXPECT_EQ(r.error, "invalid vless uuid length 15");

  asio::io_context io;
  // Binding and then closing yields a port on which nothing listens, so the connect is refused.
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = closed.local_endpoint().port();
  closed.close();
  sessions.start(1, vless_to(port));
  r = replies.wait_one();
  EXPECT_EQ(r.outcome, 1);
  EXPECT_EQ(r.stage, "tcp_connect");
  // The stage that failed is listed among the steps too.
  EXPECT_EQ(stages(r), (std::vector<std::string>{"tcp_connect"}));
  // rfind with position 0 tests for a prefix; the rest of the message is left open because it can
  // differ between systems.
  EXPECT_EQ(r.error.rfind("connection failed: ", 0), 0u) << r.error;
}

TEST(Probe, CancelEndsWithThePartialStage) {
  Node node;
  Replies replies;
  ProbeSessions sessions(env_with(never()), replies.sink());
  auto id = sessions.start(1, vless_to(node.port()));
  // Polls for up to 2000 times 10 ms, or 20 seconds. Cancelling before yamux_create is reached
  // would end the run in an earlier stage.
  for (int i = 0; i < 2000 && sessions.stage(id) != std::optional<std::string>("yamux_create"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sessions.stage(id), std::optional<std::string>("yamux_create"));
  sessions.cancel(id);
  // A repeated cancel must not produce a second reply, which the empty queue at the end confirms.
  sessions.cancel(id);
  auto r = replies.wait_one();
  EXPECT_EQ(r.outcome, 2);
  // A cancelled run carries no error text; the outcome tells it apart from a failure.
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.stage, "yamux_create");
  EXPECT_EQ(stages(r), (std::vector<std::string>{"tcp_connect", "yamux_create"}));
  sessions.cancel(id);  // after the reply: nothing
  // Leaves time for a stray reply to show up before the queue is checked.
  std::this_thread::sleep_for(50ms);
  std::lock_guard l(replies.m);
  EXPECT_TRUE(replies.got.empty());
}

// ---------------------------------------------------------------- h2 channel

#include "lib/h2/server.hpp"
#include "lib/h2/tls.hpp"
#include "lib/trust/test_seam.hpp"

namespace {

// Creates the certificates on first use and registers their root once, so the probe's TLS check
// can accept the leaf for probe.localhost.
const tavo::h2::TestPki& probe_pki() {
  static tavo::h2::TestPki p = [] {
    auto k = tavo::h2::make_test_pki({"probe.localhost"});
    tavo::trust::testing::add_test_root(k.root_der);
    return k;
  }();
  return p;
}

// Status h2_node gives to a well-formed request. It is shared by the whole process, so a test that
// changes it has to put 200 back.
int g_node_status = 200;

// Plays the node's side of an h2 channel: checks the path and the target named in the "server"
// header, answers with a status, then treats the body as a tunnel carrying HTTP/1.1.
asio::awaitable<void> h2_node(std::shared_ptr<tavo::h2::ServerStream> s) {
  bool ok = s->request().path == "/stream";
  for (auto& [n, v] : s->request().headers)
    if (n == "server") ok = ok && v == "check.example:80";
  // The status goes out before the body is read, because the probe keeps its request stream open
  // for the tunnelled traffic.
  s->respond(ok ? g_node_status : 400, {});
  std::string pending;
  for (;;) {
    auto chunk = co_await s->read();
    if (!chunk) break;
    pending.append(chunk->begin(), chunk->end());
    std::size_t pos;
    // A chunk may hold part of a request or several, so text collects in pending and each blank
    // line earns one answer.
    while ((pos = pending.find("\r\n\r\n")) != std::string::npos) {
      pending.erase(0, pos + 4);
      std::string a = "HTTP/1.1 204 No Content\r\n\r\n";
      s->write(Bytes(a.begin(), a.end()));
    }
  }
  s->finish();
}

// Member order matters: the server holds a pointer to tls and must go before it, and the thread
// comes last so that everything it runs already exists.
struct H2Node {
  asio::io_context io;
  asio::ssl::context tls = tavo::h2::make_server_context(probe_pki().leaf_pem, probe_pki().leaf_key_pem, {"h2"});
  std::unique_ptr<tavo::h2::Server> srv = tavo::h2::Server::streaming(io.get_executor(), h2_node, &tls);
  std::thread th{[this] { io.run(); }};
  ~H2Node() {
    io.stop();
    th.join();
  }
};

}  // namespace

TEST(Probe, H2ChannelRunsEveryStage) {
  H2Node node;
  Replies replies;
  auto env = env_with(passthrough());
  // The endpoint is a bare IP address, so the name to match against the certificate comes from
  // this setting.
  env->settings.probe_domain = "probe.localhost";
  ProbeSessions sessions(env, replies.sink());
  ProbeRequest r;
  r.kind = ProbeChannelKind::h2;
  r.endpoint = "127.0.0.1:" + std::to_string(node.srv->port());
  r.token = "node-token";
  sessions.start(1, r);
  auto rep = replies.wait_one();
  EXPECT_EQ(rep.outcome, 0) << rep.error;
  EXPECT_EQ(stages(rep), (std::vector<std::string>{"tcp_connect", "tls_handshake", "h2_transport_init",
                                                   "open_channel", "warmup", "request"}));

  // A line break is not allowed in a header value, so the request cannot be built. TCP, TLS and h2
  // are up by then, hence the failure at open_channel.
  r.token = "bad\ntoken";
  sessions.start(1, r);
  rep = replies.wait_one();
  EXPECT_EQ(rep.outcome, 1);
  EXPECT_EQ(rep.stage, "open_channel");
  EXPECT_EQ(rep.error.rfind("invalid probe request: ", 0), 0u) << rep.error;

  // The node's refusal surfaces in warmup and not in open_channel, which shows that opening the
  // channel does not wait for the status.
  g_node_status = 403;
  r.token = "node-token";
  sessions.start(1, r);
  rep = replies.wait_one();
  EXPECT_EQ(rep.error, "status 403 is not success for check.example:80");
  EXPECT_EQ(rep.stage, "warmup");
  g_node_status = 200;
}

// The node stand-in of the whole-chain check (tavo-h2-node): its certificate carries the
// probe's server name, its zone sends the check host to its 204 responder, and the warm-up
// and the request share one channel. A token it does not know is refused with 401.
#include "testing/h2_node/node.hpp"

#include <future>

TEST(Probe, H2ChannelThroughTheNodeStandIn) {
  asio::io_context io;
  tavo::testing::H2NodeConfig config;
  config.token = "node-token";
  config.tls_names = {"probe.stand-in.test"};
  config.zone["check.example"] = config.probe_address;
  // on_request runs on the node's thread. The mutex and list are declared before the node, so they
  // outlive it.
  std::mutex m;
  std::vector<std::string> carried;
  config.on_request = [&](const std::string& kind, const std::string& target) {
    std::lock_guard l(m);
    carried.push_back(kind + " " + target);
  };
  tavo::testing::H2Node node(io.get_executor(), config);
  // The root has to be registered before the probe starts, or the TLS handshake would not accept
  // the node's certificate.
  tavo::trust::testing::add_test_root(node.root_der());
  std::thread th([&] { io.run(); });

  Replies replies;
  auto env = env_with(passthrough());
  env->settings.probe_domain = "probe.stand-in.test";
  ProbeSessions sessions(env, replies.sink());
  ProbeRequest r;
  r.kind = ProbeChannelKind::h2;
  r.endpoint = "127.0.0.1:" + std::to_string(node.port());
  r.token = "node-token";
  sessions.start(1, r);
  auto rep = replies.wait_one();
  EXPECT_EQ(rep.outcome, 0) << rep.stage << ": " << rep.error;
  EXPECT_EQ(stages(rep), (std::vector<std::string>{"tcp_connect", "tls_handshake", "h2_transport_init",
                                                   "open_channel", "warmup", "request"}));
  {
    std::lock_guard l(m);
    // One entry although two HTTP requests were sent, since both travelled over the same channel.
    EXPECT_EQ(carried, std::vector<std::string>{"probe check.example:80"});
  }

  r.token = "another-token";
  sessions.start(1, r);
  rep = replies.wait_one();
  EXPECT_EQ(rep.outcome, 1);
  EXPECT_EQ(rep.stage, "warmup");
  EXPECT_EQ(rep.error, "status 401 is not success for check.example:80");

  // The node is stopped on its own io thread, and the test waits for that before stopping io;
  // otherwise the posted call might not run at all.
  std::promise<void> stopped;
  asio::post(io, [&] {
    node.stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
  io.stop();
  th.join();
}

// ---------------------------------------------------------------- quic channel

#include "testing/quic_peer/lane_server.hpp"

#include <msgpack.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace {

// Builds the server certificate once per process and converts its key to PKCS#8 in DER form.
tavo::quic::Identity lane_identity() {
  static tavo::quic::Identity id = [] {
    auto pki = tavo::trust::testing::make_loopback_pki(true);
    tavo::quic::Identity out;
    out.cert_der = pki.server.der;
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pki.server.key.get());
    unsigned char* der = nullptr;
    // Given a null pointer, OpenSSL allocates the buffer itself and returns its length, so it is
    // freed with OPENSSL_free. On failure the length is not positive and key_der stays empty.
    int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
    if (len > 0) out.key_der.assign(der, der + len);
    OPENSSL_free(der);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return out;
  }();
  return id;
}

// The connectivity-check target behind the node: answers every request head
// with `answer`, and remembers what it received.
struct CheckTarget {
  // Belongs to QuicNode, which declares it before the target so that it outlives this reference.
  asio::io_context& io;
  std::string answer;
  asio::ip::tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::mutex m;
  std::string received;
  CheckTarget(asio::io_context& io, std::string answer) : io(io), answer(std::move(answer)) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::uint16_t port() const { return acc.local_endpoint().port(); }
  asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, s] = co_await acc.async_accept(tavo::io::use_nothrow);
      if (ec) co_return;
      asio::co_spawn(io, conn(std::move(s)), asio::detached);
    }
  }
  // The coroutine owns the socket, so returning from it closes the connection.
  asio::awaitable<void> conn(asio::ip::tcp::socket s) {
    std::string pending;
    char buf[1024];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tavo::io::use_nothrow);
      if (ec || n == 0) co_return;
      pending.append(buf, n);
      {
        // Locked in a scope of its own, so the mutex is free again before the write below
        // suspends.
        std::lock_guard l(m);
        received.append(buf, n);
      }
      std::size_t pos;
      while ((pos = pending.find("\r\n\r\n")) != std::string::npos) {
        pending.erase(0, pos + 4);
        if (answer.empty()) co_return;  // hangs up without an answer
        co_await asio::async_write(s, asio::buffer(answer), tavo::io::use_nothrow);
      }
    }
  }
};

struct QuicNode {
  asio::io_context io;
  CheckTarget target;
  std::unique_ptr<tavo::testing::LaneServer> lane;
  std::thread th;
  QuicNode(std::string answer, asio::ip::address bind = asio::ip::make_address("127.0.0.1"))
      : target(io, std::move(answer)) {
    tavo::testing::LaneServerConfig cfg;
    cfg.alpn = "";
    cfg.token = "lane-token";
    cfg.identity = lane_identity();
    cfg.bind_address = bind;
    // Maps the check host to the local target's port, so the request stays on this machine.
    cfg.hosts["check.example:80"] = target.port();
    // The lane server is complete before the thread starts to run handlers on io.
    lane = std::make_unique<tavo::testing::LaneServer>(io, std::move(cfg));
    th = std::thread([this] { io.run(); });
  }
  ~QuicNode() {
    // Nothing of the node may run once it is gone: stop first, then drop it.
    io.stop();
    th.join();
    lane.reset();
  }
  std::uint16_t port() const { return lane->endpoint().port(); }
};

std::shared_ptr<ProbeEnv> quic_env() {
  auto e = env_with(passthrough());
  // Must match the node's certificate; the failure test sets another name and the connect is
  // refused.
  e->settings.probe_quic_server_name = "localhost";
  return e;
}

// The host is used as written, so callers put the brackets around an IPv6 address.
ProbeRequest quic_to(const std::string& host, std::uint16_t port) {
  ProbeRequest r;
  r.kind = ProbeChannelKind::quic;
  r.endpoint = host + ":" + std::to_string(port);
  r.token = "lane-token";
  return r;
}

}  // namespace

TEST(Probe, QuicControlHeader) {
  auto h = encode_control_header("tok", "check.example");
  ASSERT_TRUE(std::holds_alternative<Bytes>(h));
  auto& b = std::get<Bytes>(h);
  ASSERT_GE(b.size(), 3u);
  // The two-byte prefix, high byte first, counts the map after it and not itself.
  EXPECT_EQ(std::size_t((b[0] << 8) | b[1]), b.size() - 2);
  EXPECT_EQ(b[2], 0x85);  // a map of five entries
  auto oh = msgpack::unpack(reinterpret_cast<const char*>(b.data() + 2), b.size() - 2);
  // The map points into memory owned by oh, which therefore has to stay alive through the checks.
  auto& m = oh.get().via.map;
  ASSERT_EQ(m.size, 5u);
  // The order of the keys is checked as well as their names.
  const char* keys[] = {"command", "token", "addr", "host", "lane_id"};
  for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(m.ptr[i].key.as<std::string>(), keys[i]);
  EXPECT_EQ(m.ptr[0].val.as<std::string>(), "tcp");
  EXPECT_EQ(m.ptr[1].val.as<std::string>(), "tok");
  EXPECT_TRUE(m.ptr[2].val.is_nil());
  EXPECT_EQ(m.ptr[3].val.as<std::string>(), "check.example:80");
  EXPECT_TRUE(m.ptr[4].val.is_nil());

  // 70000 bytes do not fit a two-byte length, whose maximum is 65535, so an error text comes back
  // instead of a wrapped length.
  auto big = encode_control_header(std::string(70000, 'x'), "check.example");
  ASSERT_TRUE(std::holds_alternative<std::string>(big));
  EXPECT_EQ(std::get<std::string>(big), "control header too large");
}

TEST(Probe, QuicChannelRunsEveryStage) {
  QuicNode node("HTTP/1.1 204 No Content\r\n\r\n");
  Replies replies;
  ProbeSessions sessions(quic_env(), replies.sink());
  sessions.start(1, quic_to("127.0.0.1", node.port()));
  auto r = replies.wait_one();
  EXPECT_EQ(r.outcome, 0) << r.error;
  // There is no separate TLS step as in the h2 channel, because QUIC does the TLS handshake while
  // connecting.
  EXPECT_EQ(stages(r), (std::vector<std::string>{"quic_connect", "open_channel", "warmup", "request"}));
  std::lock_guard l(node.target.m);
  EXPECT_EQ(node.target.received,
            "GET /generate_204 HTTP/1.1\r\nHost: check.example\r\nConnection: keep-alive\r\n\r\n"
            "GET /generate_204 HTTP/1.1\r\nHost: check.example\r\nConnection: close\r\n\r\n");
}

TEST(Probe, QuicChannelLooksUpHostNames) {
  asio::io_context io;
  asio::ip::udp::resolver res(io);
  std::error_code ec;
  auto found = res.resolve("localhost", "443", ec);
  if (ec || found.empty()) GTEST_SKIP() << "localhost does not resolve here";
  // The node binds to the first address localhost resolves to, which may be IPv4 or IPv6 depending
  // on the system.
  QuicNode node("HTTP/1.1 204 No Content\r\n\r\n", found.begin()->endpoint().address());
  Replies replies;
  ProbeSessions sessions(quic_env(), replies.sink());
  sessions.start(1, quic_to("localhost", node.port()));
  auto r = replies.wait_one();
  EXPECT_EQ(r.outcome, 0) << r.error;
  // host_lookup appears just for names; the runs with a literal address start at quic_connect.
  EXPECT_EQ(stages(r),
            (std::vector<std::string>{"host_lookup", "quic_connect", "open_channel", "warmup", "request"}));

  // The .invalid domain is reserved and does not resolve. The node is still up, so the failure can
  // come from the lookup alone.
  sessions.start(1, quic_to("no-such-host.invalid", node.port()));
  r = replies.wait_one();
  EXPECT_EQ(r.outcome, 1);
  EXPECT_EQ(r.stage, "host_lookup");
  EXPECT_EQ(r.error.rfind("failed host lookup: ", 0), 0u) << r.error;
}

TEST(Probe, QuicChannelFailuresReportTheirStage) {
  // Each row departs from the working setup in one value: the answer, the token or the server
  // name. A wrong token shows in warmup, since open_channel does not wait for the node's verdict,
  // while a wrong name already fails the handshake.
  struct Case {
    std::string answer;
    std::string token;
    std::string server_name;
    std::string stage;
    std::string error_prefix;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", "lane-token", "localhost", "warmup",
       "response malformed: HTTP/1.1 200 OK\r\n\r\n"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "wrong-token", "localhost", "warmup", "probe channel closed: "},
      {"HTTP/1.1 204 No Content\r\n\r\n", "lane-token", "other.example", "quic_connect", "quic connect: "},
      {"", "lane-token", "localhost", "warmup", "eof before response head"},
  };
  for (const auto& c : cases) {
    QuicNode node(c.answer);
    Replies replies;
    auto env = quic_env();
    env->settings.probe_quic_server_name = c.server_name;
    ProbeSessions sessions(env, replies.sink());
    // Brackets are accepted around an IPv4 address too.
    auto req = quic_to("[127.0.0.1]", node.port());
    req.token = c.token;
    sessions.start(1, req);
    auto r = replies.wait_one();
    EXPECT_EQ(r.outcome, 1) << c.error_prefix;
    EXPECT_EQ(r.stage, c.stage) << r.error;
    EXPECT_EQ(r.error.rfind(c.error_prefix, 0), 0u) << r.error;
  }
}

TEST(Probe, QuicChannelKeepsAnEarlySecondAnswerAndSpeaksIpv6) {
  // Two answers to the warm-up: the second one satisfies the request.
  {
    // The target sends both heads in reply to the warm-up, and the surplus one must not disturb
    // the run.
    QuicNode node("HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n");
    Replies replies;
    ProbeSessions sessions(quic_env(), replies.sink());
    sessions.start(1, quic_to("127.0.0.1", node.port()));
    auto r = replies.wait_one();
    EXPECT_EQ(r.outcome, 0) << r.error;
    EXPECT_EQ(stages(r), (std::vector<std::string>{"quic_connect", "open_channel", "warmup", "request"}));
  }
  asio::io_context io;
  std::error_code ec;
  asio::ip::udp::socket probe_v6(io);
  probe_v6.open(asio::ip::udp::v6(), ec);
  // Binding is tried just when opening worked, so ec holds the first error. Some systems can open
  // an IPv6 socket but have no ::1 address.
  if (!ec) probe_v6.bind({asio::ip::make_address("::1"), 0}, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  probe_v6.close();
  QuicNode node("HTTP/1.1 204 No Content\r\n\r\n", asio::ip::make_address("::1"));
  Replies replies;
  ProbeSessions sessions(quic_env(), replies.sink());
  sessions.start(1, quic_to("[::1]", node.port()));
  auto r = replies.wait_one();
  EXPECT_EQ(r.outcome, 0) << r.error;
  EXPECT_EQ(stages(r), (std::vector<std::string>{"quic_connect", "open_channel", "warmup", "request"}));
}

TEST(Probe, QuicCancelDuringConnectReleasesTheRun) {
  asio::io_context io;
  // The bound socket takes in the datagrams without reading them, so the handshake stays pending;
  // a closed port could be reported as unreachable and end it early.
  asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 0});  // never answers
  Replies replies;
  ProbeSessions sessions(quic_env(), replies.sink());
  auto id = sessions.start(1, quic_to("127.0.0.1", silent.local_endpoint().port()));
  for (int i = 0; i < 2000 && sessions.stage(id) != std::optional<std::string>("quic_connect"); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sessions.stage(id), std::optional<std::string>("quic_connect"));
  sessions.cancel(id);
  // The reply has to come within the 20 seconds of wait_one, although the peer stays silent.
  auto r = replies.wait_one();
  EXPECT_EQ(r.outcome, 2);
  EXPECT_EQ(r.stage, "quic_connect");
  EXPECT_EQ(stages(r), (std::vector<std::string>{"quic_connect"}));
}
