/*
 * Drives a Transport end to end against loopback servers and checks both the replies it returns
 * and the messages it emits along the way. The transport, the API servers and the HTTP/1 server
 * share one io_context, which moves only while a test pumps it, so client and server code
 * interleave on the test's own thread. Calls that name a host go straight there, while calls
 * without one pass through endpoint selection, which needs apply_config first. Replies come back
 * through the awaited coroutine; log lines, redirect hops, reports and replies to started requests
 * land in the recording sink. Later groups reuse the same fixture for downloads, the id-returning
 * entry points and a REALITY tunnel.
 */
#include "core/transport/transport.hpp"

#include "core/transport/targets.hpp"
#include "lib/methodcodec/codec.hpp"
#include "lib/trust/test_seam.hpp"
#include "testing/core_service/api_server.hpp"

#include <gtest/gtest.h>
#include <msgpack.hpp>

using namespace tavo::transport;
using tavo::fixtures::ApiServer;
using tavo::fixtures::EndpointSpec;
using namespace std::chrono_literals;

namespace {

const tavo::h2::TestPki& pki() {
  static tavo::h2::TestPki p = [] {
    auto k = tavo::h2::make_test_pki({"localhost", "127.0.0.1"});
    tavo::trust::testing::add_test_root(k.root_der);
    return k;
  }();
  return p;
}

// Records messages in arrival order instead of delivering them. send_to_client refuses a message
// that has no client, whereas route accepts it and answers with client 1.
struct Sink : ClientSink {
  std::vector<TransportMessage> messages;
  bool send_to_client(std::optional<std::uint64_t> client, TransportMessage m) override {
    if (!client) return false;
    messages.push_back(std::move(m));
    return true;
  }
  std::pair<bool, std::uint64_t> route(std::optional<std::uint64_t> client, TransportMessage m) override {
    messages.push_back(std::move(m));
    return {true, client.value_or(1)};
  }
  // Returns copies, so a result stays valid while later calls append to messages. Order is kept,
  // which is why back() on the result is the newest message of that type.
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (auto& m : messages)
      if (auto* p = std::get_if<T>(&m)) out.push_back(*p);
    return out;
  }
  bool logged(const std::string& needle) const {
    for (auto& l : of<LogLine>())
      if (l.text.find(needle) != std::string::npos) return true;
    return false;
  }
};

// io is declared first and therefore destroyed last, after the transport and sink that were built
// around it. Nothing progresses between the pumping helpers run, run_void and run_for.
struct Fixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::shared_ptr<Transport> transport;
  CallContext ctx;

  void SetUp() override {
    (void)pki();
    transport = std::make_shared<Transport>(io.get_executor(), sink, TransportSettings{},
                                            make_default_opener(TransportSettings{}, reality_vless_handshake()),
                                            reality_vless_handshake());
    // These values are compared literally later: the echo endpoint returns the token, the server
    // sees the device id, and request id 7 appears in the log lines.
    ctx.headers.user_token = "tok-1";
    ctx.headers.device_id = "dev-1";
    ctx.client = 1;
    ctx.request_id = 7;
  }

  std::unique_ptr<ApiServer> server() { return std::make_unique<ApiServer>(io.get_executor(), pki()); }

  // Spawns the coroutine and executes one handler at a time until it yields a value or throws,
  // then rethrows on the test's thread so gtest reports it. Background work started by the
  // coroutine may still be pending on return and continues at the next pump.
  template <class T>
  T run(asio::awaitable<T> a) {
    std::optional<T> out;
    std::exception_ptr err;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
      // On an exception asio still passes a value, merely a default-constructed one, so v counts
      // only when e is null.
      err = e;
      if (!e) out = std::move(v);
    });
    while (!out && !err) {
      // An io_context that ran out of work stays stopped, and run_one would then return at once
      // without executing anything spawned later.
      if (io.stopped()) io.restart();
      io.run_one();
    }
    if (err) std::rethrow_exception(err);
    return std::move(*out);
  }
  // There is no value to wait for and a null err also means success, so completion needs its own
  // flag.
  void run_void(asio::awaitable<void> a) {
    bool done = false;
    std::exception_ptr err;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) {
      err = e;
      done = true;
    });
    while (!done) {
      if (io.stopped()) io.restart();
      io.run_one();
    }
    if (err) std::rethrow_exception(err);
  }
  // Lets timers and background work advance when there is no coroutine to await. It may return
  // before d has passed if the context runs out of work.
  void run_for(std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
  }

  // Fills in the name "test" when none is given; the expected log lines and the redirect error
  // message contain it.
  SendResult call(HttpRequest req, CallOptions o = {}) {
    if (o.name.empty()) o.name = "test";
    return run(transport->send(ctx, std::move(req), std::move(o)));
  }
  // Setting host and port makes this a fixed-host request, which keeps endpoint selection out of
  // the test.
  static HttpRequest to(const ApiServer& s, std::string path) {
    HttpRequest r;
    r.host = "127.0.0.1";
    r.port = s.port();
    r.path = std::move(path);
    return r;
  }
};

// The comparison is case-sensitive and the first match wins. The "<absent>" marker keeps a missing
// header distinct from one sent with an empty value.
std::string header_of(const tavo::h2::ServerRequest& r, const std::string& n) {
  for (auto& [k, v] : r.headers)
    if (k == n) return v;
  return "<absent>";
}

// Reads one string field from the envelope's data, which must be a msgpack map with string keys.
// Numbers therefore have to arrive as text, as body_size does with "3"; another value type would
// throw from as<std::string>().
std::string envelope_field(const ExchangeReply& r, const std::string& key) {
  if (!r.envelope) return "<no envelope>";
  // oh owns the memory that o and the map entries point into, so it has to stay alive for the
  // whole loop.
  auto oh = msgpack::unpack(reinterpret_cast<const char*>(r.envelope->data->data()), r.envelope->data->size());
  auto& o = oh.get();
  for (std::uint32_t i = 0; i < o.via.map.size; ++i)
    if (o.via.map.ptr[i].key.as<std::string>() == key) return o.via.map.ptr[i].val.as<std::string>();
  return "<absent>";
}

}  // namespace

TEST_F(Fixture, FixedHostCallCarriesSessionHeadersAndSplitsEnvelope) {
  auto s = server();
  auto post = to(*s, "/api/echo");
  post.method = 1;
  post.body = std::make_shared<Bytes>(Bytes{1, 2, 3});
  // Limits well above a loaded sanitizer run: a timed-out attempt would open a third connection.
  CallOptions patient;
  patient.connect_timeout = std::chrono::seconds(20);
  patient.request_timeout = std::chrono::seconds(20);
  CallOptions o = patient;
  o.origin = 4;
  auto res = call(post, o);
  auto& r = res.reply;
  EXPECT_EQ(r.failure_kind, FailureKind::none) << r.failure_message;
  EXPECT_EQ(r.status, 200);
  // The origin set in the options comes back unchanged in the reply, so a caller can tell its own
  // exchanges apart.
  EXPECT_EQ(r.origin, 4);
  ASSERT_TRUE(r.envelope);
  EXPECT_EQ(r.envelope->code, 0);
  EXPECT_EQ(envelope_field(r, "token"), "tok-1");
  EXPECT_EQ(envelope_field(r, "body_size"), "3");
  EXPECT_EQ(r.api_host, "127.0.0.1");
  EXPECT_EQ(r.headers.front().first, ":status");
  EXPECT_NE(r.timings.find("request_phase: completed"), std::string::npos);
  EXPECT_TRUE(res.response_ms.has_value());
  auto req = s->requests().back();
  EXPECT_EQ(header_of(req, "x-device-id"), "dev-1");
  EXPECT_EQ(header_of(req, "accept"), "application/msgpack");
  EXPECT_EQ(header_of(req, "content-type"), "application/octet-stream");
  // The log masks the last two octets of the host, so the expected text stops at "127.0.*.*:" and
  // leaves out the varying port.
  EXPECT_TRUE(sink->logged("[HttpClient] Request: {id: 7, name: test, method: POST, target: 127.0.*.*:"));

  // A second call opens the address's second connection; later calls share them.
  auto second = call(to(*s, "/api/echo"), patient);
  // The POST opened connection one and this call opens connection two, so the third is the first
  // that can report reuse. That gives 2 accepted connections, and clear_pool then returns 2 as the
  // number closed.
  EXPECT_FALSE(second.reused);
  auto third = call(to(*s, "/api/echo"), patient);
  EXPECT_NE(third.reply.timings.find("reused_connection: 1"), std::string::npos);
  EXPECT_TRUE(third.reused);
  EXPECT_EQ(s->accepted(), 2u);
  EXPECT_EQ(transport->clear_pool(0), 2u);
  EXPECT_TRUE(sink->logged("[ConnectionPool] Clearing all connections in the pool: {client: Business, closed: 2}"));
}

// Each call uses a fixed host, so what differs between the cases is the path and the options.
TEST_F(Fixture, BodiesMarksAndAnswers) {
  auto s = server();
  auto br = call(to(*s, "/brotli"));
  ASSERT_TRUE(br.reply.envelope);
  EXPECT_EQ(br.reply.envelope->msg, "compressed");

  auto un = call(to(*s, "/unauthorised"));
  EXPECT_TRUE(un.reply.unauthorised);
  CallOptions quiet;
  // Suppression clears only the mark on the reply; the exchange itself still takes place.
  quiet.suppress_unauthorised = true;
  EXPECT_FALSE(call(to(*s, "/unauthorised"), quiet).reply.unauthorised);
  CallOptions raw;
  // A raw call leaves the body undecoded, so there is no envelope and the same answer carries no
  // unauthorised mark.
  raw.raw = true;
  auto rr = call(to(*s, "/unauthorised"), raw);
  EXPECT_FALSE(rr.reply.envelope);
  EXPECT_FALSE(rr.reply.unauthorised);

  // Error statuses are answers; no retry on a fixed host.
  auto e = call(to(*s, "/status/503"));
  EXPECT_EQ(e.reply.status, 503);
  EXPECT_EQ(e.reply.failure_kind, FailureKind::none);
  EXPECT_EQ(s->count("/status/503"), 1u);

  // The request timeout.
  CallOptions t;
  t.request_timeout = 200ms;
  // With no retries the message describes the single 200ms attempt. Status stays 0 because no
  // response headers were accepted in that time.
  t.retries = 0;
  auto slow = call(to(*s, "/slow"), t);
  EXPECT_EQ(slow.reply.failure_kind, FailureKind::timed_out);
  EXPECT_EQ(slow.reply.failure_message, "Request timed out after 200ms");
  EXPECT_EQ(slow.reply.status, 0);

  // Header values with CR/LF never leave.
  auto bad = to(*s, "/api/echo");
  bad.headers = {{"x-a", "1\r\nx-b: 2"}};
  auto br2 = call(bad);
  EXPECT_EQ(br2.reply.failure_kind, FailureKind::other);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is left free to vary.
  EXPECT_EQ(br2.reply.failure_message.rfind("invalid request: ", 0), 0u);
}

TEST_F(Fixture, ConnectFailuresRetryAtTheirInterval) {
  // Binding to port 0 gets an unused port from the system. Closing the acceptor again leaves a
  // port where nothing listens, so connecting to it fails quickly.
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = closed.local_endpoint().port();
  closed.close();
  HttpRequest r;
  r.host = "127.0.0.1";
  r.port = port;
  r.path = "x";  // gets "/" in front
  CallOptions o;
  // Retries are counted on top of the first attempt: 1 retry gives max_attempts 2, and the final
  // failure is logged at attempt 2.
  o.retries = 1;
  o.retry_interval = 10ms;
  auto res = call(r, o);
  EXPECT_EQ(res.reply.failure_kind, FailureKind::connection_failed);
  EXPECT_EQ(res.reply.failure_message.rfind("connection failed: ", 0), 0u) << res.reply.failure_message;
  EXPECT_TRUE(sink->logged("[HttpClient] Retrying request: {id: 7, name: test"));
  EXPECT_TRUE(sink->logged("[HttpClient] Request failed: {id: 7, name: test"));
  EXPECT_TRUE(sink->logged("attempt: 2, max_attempts: 2"));
  // The reply keeps the path as the caller wrote it, without the slash added for sending.
  EXPECT_EQ(res.reply.target, "x");
}

// The limit is five hops. /redirect/5 counts down to /redirect/0 and succeeds, while /redirect/6
// needs a sixth hop and ends as a failure instead of returning the last 302.
TEST_F(Fixture, RedirectsAreFollowedAndBounded) {
  auto s = server();
  auto five = call(to(*s, "/redirect/5"));
  EXPECT_EQ(five.reply.status, 200);
  EXPECT_EQ(five.reply.target, "/redirect/0");
  // Intermediate answers go to the sink with origin 1, one for each hop, while the final 200 is
  // only returned to the caller. Five redirects thus leave exactly five messages.
  EXPECT_EQ(sink->of<ExchangeReply>().size(), 5u);
  for (auto& r : sink->of<ExchangeReply>()) {
    EXPECT_EQ(r.origin, 1);
    EXPECT_EQ(r.status, 302);
  }
  EXPECT_TRUE(sink->logged("[HttpClient] Following redirect (5/5)"));
  auto six = call(to(*s, "/redirect/6"));
  EXPECT_EQ(six.reply.failure_kind, FailureKind::other);
  EXPECT_EQ(six.reply.failure_message, "Too many redirects (6), request: test");

  auto post = to(*s, "/redirect307");
  post.method = 1;
  // Parentheses matter here: Bytes(4, 9) is four bytes of value 9, whereas braces would make two
  // bytes. A 307 must repeat the method and the body, hence POST and "4" below.
  post.body = std::make_shared<Bytes>(Bytes(4, 9));
  auto kept = call(post);
  EXPECT_EQ(envelope_field(kept.reply, "method"), "POST");
  EXPECT_EQ(envelope_field(kept.reply, "body_size"), "4");
}

TEST_F(Fixture, RedirectToForeignHostDropsSessionIdentity) {
  auto s = server();
  auto other = server();
  auto res = call(to(*s, "/offsite?to=https://localhost:" + std::to_string(other->port()) + "/api/echo"));
  EXPECT_EQ(res.reply.status, 200) << res.reply.failure_message;
  ASSERT_EQ(other->count("/api/echo"), 1u);
  auto seen = other->requests().back();
  EXPECT_EQ(header_of(seen, "x-user-token"), "<absent>");
  EXPECT_EQ(header_of(seen, "x-device-id"), "<absent>");
  EXPECT_EQ(header_of(s->requests().back(), "x-user-token"), "tok-1");

  // A redirect to plain http is not followed.
  auto plain = call(to(*s, "/offsite?to=http://127.0.0.1:1/x"));
  EXPECT_EQ(plain.reply.status, 302);
}

// Only base is configured; it serves a list naming all three servers. Ping delays of none, 100ms
// and 300ms fix the ranking as fast, mid, base, so each later step has one expected port.
TEST_F(Fixture, SelectionPicksFastestCommitsAndFailsOver) {
  auto base = server(), fast = server(), mid = server();
  base->set_ping(300ms);
  mid->set_ping(100ms);
  base->set_endpoints(tavo::fixtures::endpoints_body({{"https", fast->base_url()},
                                                      {"https", mid->base_url()},
                                                      {"https", base->base_url()}}));
  TransportConfig cfg;
  cfg.host_list = {"127.0.0.1:" + std::to_string(base->port())};
  transport->apply_config(cfg);

  // No host is set, so the target comes from the selector. The call starts before selection has
  // finished and is answered through a provisional target.
  HttpRequest r;
  r.path = "/api/echo";
  auto first = call(r);
  EXPECT_EQ(first.reply.status, 200) << first.reply.failure_message;
  EXPECT_TRUE(sink->logged("[EndpointSelector] Request uses provisional target while selecting"));
  // The first reply can arrive before the ranking is settled, so the snapshot is read only after
  // the selection has ended.
  run_void(transport->wait_selection());
  auto st = transport->snapshot();
  EXPECT_TRUE(st.armed);
  ASSERT_TRUE(st.current_address);
  EXPECT_EQ(st.current_address->port, fast->port());
  // Only the first two places are required here, so the test does not depend on the slowest server
  // already being ranked.
  ASSERT_GE(st.candidates.size(), 2u);
  EXPECT_EQ(st.candidates[0].address.port, fast->port());
  EXPECT_EQ(st.candidates[1].address.port, mid->port());
  EXPECT_TRUE(sink->logged("[EndpointSelector] Switched endpoint (select): "));

  auto persists = sink->of<PersistEndpoint>();
  ASSERT_FALSE(persists.empty());
  EXPECT_EQ(persists.back().resolved_base_url, fast->base_url());
  auto calls = sink->of<HostCallBytes>();
  ASSERT_FALSE(calls.empty());
  // A switch is announced twice, as a PersistEndpoint message and as an encoded method call for
  // the host; decoding the bytes checks the second form.
  auto decoded = tavo::methodcodec::decode_method_call(calls.back().bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded.value->method, "vpn.baseUrl.set");
  EXPECT_TRUE(transport->snapshot().last_base_url_call.has_value());

  // The speed-test report follows once the collection window closed.
  for (int i = 0; i < 1000 && sink->of<ApiSpeedTestReport>().empty(); ++i) run_for(10ms);
  auto reports = sink->of<ApiSpeedTestReport>();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].trigger, 0);
  ASSERT_EQ(reports[0].entries.size(), 3u);
  EXPECT_TRUE(reports[0].entries[0].selected);
  EXPECT_TRUE(reports[0].entries[0].has_latency);

  // Requests now go to the selected endpoint; a 5xx there fails over.
  fast->fail_next("/api/echo", 503, 1);
  auto failed = call(r);
  EXPECT_EQ(failed.reply.status, 503);
  EXPECT_TRUE(sink->logged("[EndpointSelector] Switched endpoint (http_503)"));
  EXPECT_EQ(transport->snapshot().current_address->port, mid->port());
  auto after = call(r);
  EXPECT_EQ(after.reply.status, 200);
  EXPECT_EQ(mid->count("/api/echo"), 1u);
}

// The dead port comes first in the host list and base second, so the provisional target refuses
// the connection while the endpoint list can still be fetched through base.
TEST_F(Fixture, ProvisionalConnectFailureRetriesAfterSelection) {
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto dead = closed.local_endpoint().port();
  closed.close();
  auto base = server(), target = server();
  base->set_endpoints(tavo::fixtures::endpoints_body({{"https", target->base_url()}}));
  TransportConfig cfg;
  cfg.host_list = {"127.0.0.1:" + std::to_string(dead), "127.0.0.1:" + std::to_string(base->port())};
  transport->apply_config(cfg);
  HttpRequest r;
  r.path = "/api/echo";
  CallOptions o;
  // With zero retries, a 200 can come only from the extra attempt made after selection, which is
  // not counted against the limit.
  o.retries = 0;
  auto res = call(r, o);
  EXPECT_EQ(res.reply.status, 200) << res.reply.failure_message;
  EXPECT_TRUE(sink->logged("[HttpClient] Retrying request after selection (not counted, not sent on provisional target)"));
  EXPECT_EQ(target->count("/api/echo"), 1u);
  // The dead host's fetch ended one way or the other: it failed before the list came, or the
  // list's arrival cancelled it.
  const std::string dead_port = ":" + std::to_string(dead);
  // Which of the two endings occurs depends on timing, so either log line is accepted as long as
  // it names the dead port.
  bool dead_fetch_ended = false;
  for (auto& l : sink->of<LogLine>()) {
    const bool failed = l.text.find("[EndpointSelector] Failed to fetch endpoints via ") != std::string::npos;
    const bool cancelled = l.text.find("[EndpointSelector] endpoints fetch cancelled: host=") != std::string::npos;
    if ((failed || cancelled) && l.text.find(dead_port) != std::string::npos) dead_fetch_ended = true;
  }
  EXPECT_TRUE(dead_fetch_ended);
}

// The list can be fetched but its only endpoint is a closed port, so no ping succeeds and the
// configured host that served the list becomes the current one.
TEST_F(Fixture, FallsBackToBaseHostsWhenNoFetchedEndpointAnswers) {
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto dead = closed.local_endpoint().port();
  closed.close();
  auto base = server();
  base->set_endpoints(tavo::fixtures::endpoints_body({{"https", "https://127.0.0.1:" + std::to_string(dead)}}));
  TransportConfig cfg;
  cfg.host_list = {"127.0.0.1:" + std::to_string(base->port())};
  transport->apply_config(cfg);
  auto reply = run(transport->select_endpoint(ctx, true));
  EXPECT_TRUE(reply.success);
  EXPECT_TRUE(sink->logged("[EndpointSelector] Endpoint ping failed, fallback to baseHostList: "));
  auto st = transport->snapshot();
  ASSERT_TRUE(st.current_address);
  EXPECT_EQ(st.current_address->port, base->port());
  ASSERT_EQ(reply.entries.size(), 1u);
  EXPECT_TRUE(reply.entries[0].current);

  // A single candidate: a failure disarms failover once.
  transport->failover_to_next_candidate(*st.current_address, st.generation, "exception", ctx);
  EXPECT_TRUE(sink->logged("[EndpointSelector] No other candidate, will reselect (exception)"));
  EXPECT_FALSE(transport->snapshot().armed);
}

// Two ways to have no target: without any configured host the call is not addressable, and with
// one a passive call still fails because no endpoint has been resolved yet.
TEST_F(Fixture, PassiveAndUnaddressableCalls) {
  HttpRequest r;
  r.path = "/api/echo";
  auto na = call(r);
  EXPECT_EQ(na.reply.failure_kind, FailureKind::not_addressable);
  EXPECT_EQ(na.reply.failure_message, "HttpRequest.host is required when no defaultHost is set");
  TransportConfig cfg;
  cfg.host_list = {"127.0.0.1:1"};
  transport->apply_config(cfg);
  CallOptions p;
  p.passive = true;
  auto pr = call(r, p);
  EXPECT_EQ(pr.reply.failure_kind, FailureKind::other);
  EXPECT_EQ(pr.reply.failure_message, "no resolved endpoint for passive request");
}

// A manual choice overrides the ranking, and the new current address is visible as soon as
// switch_endpoint completes.
TEST_F(Fixture, ManualSwitchAndStaleSelection) {
  auto base = server(), other = server();
  base->set_endpoints(tavo::fixtures::endpoints_body({{"https", base->base_url()}, {"https", other->base_url()}}));
  TransportConfig cfg;
  cfg.host_list = {"127.0.0.1:" + std::to_string(base->port())};
  cfg.ignore_storage_host = true;
  transport->apply_config(cfg);
  Endpoint want;
  want.base_url = other->base_url();
  auto r = run(transport->switch_endpoint(ctx, want));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
  EXPECT_EQ(transport->snapshot().current_address->port, other->port());
  EXPECT_TRUE(sink->logged("[EndpointSelector] Switched endpoint (manual_select)"));
  // With ignore_storage_host only the host call is sent.
  EXPECT_TRUE(sink->of<PersistEndpoint>().empty());
  Endpoint absent;
  absent.base_url = "https://127.0.0.1:2";
  // An endpoint that is not in the fetched list still produces a reply, so refusal shows in its
  // success field and not as an empty result.
  auto no = run(transport->switch_endpoint(ctx, absent));
  ASSERT_TRUE(no);
  EXPECT_FALSE(no->success);
}

// ---------------------------------------------------------------- downloads

#include "core/transport/download.hpp"
#include "testing/core_service/http1_server.hpp"

namespace {
// Points downloads at a server that speaks HTTP/1, so the normal exchange fails and the fallback
// has to do the work. The base SetUp must run first because it fills ctx, registers the root and
// creates the transport.
struct DownloadFixture : Fixture {
  std::unique_ptr<tavo::fixtures::Http1Server> h1;
  void SetUp() override {
    Fixture::SetUp();
    ctx.headers.user_agent = "TavoTest/1.0";
    h1 = std::make_unique<tavo::fixtures::Http1Server>(io.get_executor(), pki());
  }
  // Raw keeps the file bytes undecoded as an envelope, and zero retries lets the fallback start
  // after one failed normal attempt.
  HttpCall dl(std::string path) {
    HttpCall c;
    c.name = "download";
    c.path = std::move(path);
    c.host = "127.0.0.1";
    c.port = h1->port();
    c.raw = true;
    c.download_fallback = true;
    c.retries = 0;
    return c;
  }
  ExchangeReply fetch(HttpCall c) { return run(run_download(transport, ctx, std::move(c))); }
};
}  // namespace

TEST_F(DownloadFixture, FallbackFetchesOverHttp1WithChunkedGzip) {
  auto r = fetch(dl("/file"));
  EXPECT_EQ(r.failure_kind, FailureKind::none) << r.failure_message;
  EXPECT_EQ(r.status, 200);
  auto text = tavo::fixtures::Http1Server::file_text();
  EXPECT_EQ(std::string(r.body->begin(), r.body->end()), text);
  EXPECT_EQ(r.timings.rfind("{request_phase: completed, fallback: http1, redirects: 0, total_ms: ", 0), 0u);
  EXPECT_EQ(r.origin, 0);
  // HTTP/1 has no pudo-headers, so the fallback puts ":status" in front itself to give callers the
  // same header layout as the normal path.
  EXPECT_EQ(r.headers.front(), (std::pair<std::string, std::string>{":status", "200"}));
  auto head = h1->heads().back();
  // Comparing the whole request head also proves what is missing: ctx holds a token and a device
  // id, yet neither is sent by the fallback.
  EXPECT_EQ(head, "GET /file HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(h1->port()) +
                      "\r\naccept-encoding: gzip\r\nuser-agent: TavoTest/1.0");
}

// The fallback follows redirects with its own limit, also five, and its own error texts. A
// redirect it cannot follow, for lack of a location or because of plain http, is returned as the
// 302 itself.
TEST_F(DownloadFixture, RedirectsLimitsAndFailures) {
  auto five = fetch(dl("/hop/5"));
  EXPECT_EQ(five.status, 200) << five.failure_message;
  EXPECT_NE(five.timings.find("redirects: 5"), std::string::npos);
  EXPECT_EQ(five.target, "/hop/0");
  auto six = fetch(dl("/hop/6"));
  EXPECT_EQ(six.failure_message, "download fallback: redirect limit exceeded");
  EXPECT_EQ(six.failure_kind, FailureKind::other);
  // Never downgraded to plain http: the redirect answer itself is the result.
  EXPECT_EQ(fetch(dl("/to-http")).status, 302);
  EXPECT_EQ(fetch(dl("/nolocation")).status, 302);
  auto bad = fetch(dl("/badgzip"));
  EXPECT_EQ(bad.failure_message.rfind("download fallback: gzip: ", 0), 0u) << bad.failure_message;
  auto denied = fetch(dl("/denied"));
  EXPECT_EQ(denied.status, 401);
  // Unlike a decoded API call, a download answered with 401 keeps the status but does not mark the
  // session as unauthorised.
  EXPECT_FALSE(denied.unauthorised);
  // Without the fallback flag the failed normal exchange is the answer.
  auto plain = dl("/file");
  plain.download_fallback = false;
  auto p = fetch(plain);
  EXPECT_EQ(p.status, 0);
  EXPECT_NE(p.failure_kind, FailureKind::none);
}

// gunzip returns a variant in which the string alternative carries the error. Empty input counts
// as an error too, not as an empty result.
TEST(TransportGzip, DecodesAndLimits) {
  EXPECT_TRUE(std::holds_alternative<std::string>(gunzip(Bytes{1, 2, 3}, 100)));
  EXPECT_TRUE(std::holds_alternative<std::string>(gunzip(Bytes{}, 100)));
}

#include "core/transport/api.hpp"

// The start functions return at once with a request id and deliver the reply through the sink
// later. Ids are consecutive, and 0 means the arguments were rejected and nothing was started.
TEST_F(Fixture, TableEntryPointsNumberAndAnswer) {
  auto s = server();
  HttpCall c;
  c.name = "raw";
  c.path = "/api/echo";
  c.host = "127.0.0.1";
  c.port = s->port();
  c.raw = true;
  auto id1 = start_raw_request(transport, 3, c, ctx.headers);
  auto id2 = start_select_endpoint(transport, 3, false, ctx.headers);
  EXPECT_EQ(id2, id1 + 1);
  HttpCall bad = c;
  bad.client_kind = 1;
  EXPECT_EQ(start_raw_request(transport, 3, bad, ctx.headers), 0u);
  // The second number must be within range: both 3 and -1 are refused.
  EXPECT_EQ(start_switch_endpoint(transport, 3, 3, Endpoint{}, ctx.headers), 0u);
  EXPECT_EQ(start_switch_endpoint(transport, 3, -1, Endpoint{}, ctx.headers), 0u);
  // The two started requests run side by side and can finish in either order, so the loop waits
  // for both, for about twenty seconds at most.
  for (int i = 0; i < 2000 && (sink->of<ExchangeReply>().empty() || sink->of<EndpointListReply>().empty()); ++i)
    run_for(10ms);
  auto replies = sink->of<ExchangeReply>();
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies.back().request_id, id1);
  EXPECT_EQ(replies.back().status, 200);
  EXPECT_FALSE(replies.back().envelope);  // raw
  auto lists = sink->of<EndpointListReply>();
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists.back().request_id, id2);
  EXPECT_EQ(host_method_name(0), "tunnel.start");
  EXPECT_EQ(host_method_name(19), "vpn.catalog.seed.set");
  // Index 19 still has a name; one past it gives an empty string instead of failing.
  EXPECT_EQ(host_method_name(20), "");
}

// ---------------------------------------------------------------- through a REALITY node

#include "core/transport/reality_vless.hpp"
#include "testing/reality_node/node.hpp"

namespace {
// Encodes a key as URL-style base64 without padding. 32 bytes are 256 bits, which make 42 full
// characters with 4 bits left over, so the result has 43 characters.
std::string b64url(const std::array<std::uint8_t, 32>& k) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto b : k) {
    // The accumulator is never cleared. Bits shifted out at the top were already emitted, and
    // unsigned overflow is well defined, so only the low pending bits matter.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += a[(acc >> bits) & 63];
    }
  }
  // The remaining 4 bits are shifted left by 2 to fill the last group of six with zeros.
  if (bits) out += a[(acc << (6 - bits)) & 63];
  return out;
}
}  // namespace

// Builds the chain client, REALITY node, inner API server. The node maps the name "api.internal"
// to the inner server's port, and the settings use that same name as pseudo host, so the two must
// agree.
TEST_F(Fixture, ApiConnectionsAndPingsThroughARealityNode) {
  auto inner = std::make_unique<ApiServer>(io.get_executor(), pki(), false);
  tavo::testing::RealityNodeConfig nc;
  // A fixed pattern keeps the key the same on each run: 1, 8, 15 and so on up to 218, which still
  // fits in a byte. The client gets only the matching public key.
  for (int i = 0; i < 32; ++i) nc.private_key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::array<std::uint8_t, 8> sid{1, 2, 3, 4, 5, 6, 7, 8};
  nc.short_ids.insert(sid);
  nc.domain_targets["api.internal"] = inner->port();
  tavo::testing::RealityNode node(nc);
  TransportSettings s;
  s.reality_public_key = b64url(node.public_key());
  s.reality_short_id = sid;
  s.api_pseudo_host = "api.internal";
  auto t = std::make_shared<Transport>(io.get_executor(), sink, s, make_default_opener(s, reality_vless_handshake()),
                                       reality_vless_handshake());
  ApiTarget target;
  target.endpoint = Endpoint{"", "127.0.0.1", "www.example.com", node.port(), EndpointType::vless};
  target.address = ConnectAddress{"127.0.0.1", "www.example.com", node.port(), true};
  auto ping = run(t->ping_endpoint(0, target, ctx, 0));
  EXPECT_TRUE(ping.ok) << ping.error.value_or("");

  // Opens a connection directly, without the pool or the selector, to show that ordinary HTTP/2
  // requests work through the tunnel.
  auto opener = make_default_opener(s, reality_vless_handshake());
  auto conn = run(opener(target.address));
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<tavo::h2::ClientConnection>>(conn))
      << std::get<TransportFailure>(conn).message;
  auto c = std::get<std::shared_ptr<tavo::h2::ClientConnection>>(conn);
  tavo::h2::Request r;
  r.authority = "www.example.com:443";
  r.path = "/api/ping";
  auto resp = run(c->fetch(r));
  EXPECT_EQ(resp.status, 200);
  // The exact count belongs to the fetch above, so the earlier ping_endpoint call did not request
  // this path.
  EXPECT_EQ(inner->count("/api/ping"), 1u);

  // A wrong key never reaches the API.
  TransportSettings wrong = s;
  // Five characters cannot hold a 32-byte key, so the handshake refuses it and the opener reports
  // a TransportFailure value instead of throwing.
  wrong.reality_public_key = "short";
  auto bad = run(make_default_opener(wrong, reality_vless_handshake())(target.address));
  ASSERT_TRUE(std::holds_alternative<TransportFailure>(bad));
  EXPECT_EQ(std::get<TransportFailure>(bad).message.rfind("vless handshake: Invalid", 0), 0u)
      << std::get<TransportFailure>(bad).message;
}
