/*
 * These tests check how an API client tries its endpoints in turn, how transports are built and
 * connect, how route requests and replies are written and read, and when a report body is
 * compressed. The first group runs scripted fakes through drive(), which moves a VirtualClock, so
 * hours of waiting cost no real time. The Transports tests that connect use real sockets on
 * loopback, with their coroutines on a Runtime or a local io_context. Log forwarding, the host
 * resolver, the https port and the engine parameters are set through free functions and outlive a
 * test, so a test that changes one has to put it back.
 */
#include "engine/lifecycle/api_client.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "engine/infra/base/log.hpp"
#include "engine/infra/base/socket_hook.hpp"
#include "engine/lifecycle/route_request.hpp"
#include "engine/lifecycle/transports.hpp"
#include "lib/async/block_on.hpp"
#include "lib/async/clock.hpp"
#include "lib/async/runtime.hpp"
#include "lib/io/file_store.hpp"
#include "testing/service/standin.hpp"

using namespace corvel;
using namespace std::chrono_literals;
using tavo::async::VirtualClock;

namespace {

// A scripted endpoint: answers after `delay` on the virtual clock, or fails.
struct FakeBehaviour {
  // The two hangs differ in what they wait on: hang sleeps on the virtual clock and ends when that
  // is advanced far enough, while hang_on_socket_wait uses a real timer that the virtual clock
  // cannot move.
  enum Kind { reply, hang, hang_on_socket_wait, fail_connect, fail_body } kind = reply;
  int status = 200;
  std::chrono::milliseconds delay{0};
  // Counts open() calls, failed ones included; requests that reached a connection are in seen.
  int calls = 0;
  std::vector<api::HttpRequest> seen;
  bool cancelled = false;  // hang_on_socket_wait: the wait ended by cancellation
};

// Reads its script from the shared FakeBehaviour at each send, so a test can change the behaviour
// between requests. It reports itself open and multiplexed at all times, and close() has no
// effect.
class FakeConnection final : public api::Connection {
 public:
  // The clock is held by reference here and in the other fakes, so the test's VirtualClock must
  // outlive the client.
  FakeConnection(std::shared_ptr<FakeBehaviour> b, tavo::async::Clock& c) : b_(std::move(b)), clock_(c) {}
  bool is_open() const override { return true; }
  bool multiplexed() const override { return true; }
  void close() override {}
  asio::awaitable<api::HttpReply> send(api::HttpRequest req, std::size_t) override {
    // Recorded before any wait or failure, so a request that hangs or fails still shows up in
    // seen.
    b_->seen.push_back(req);
    // After the 24 virtual hours the coroutine goes on and replies normally; drive() advances 25
    // hours at its end so that it can finish.
    if (b_->kind == FakeBehaviour::hang) co_await clock_.sleep_for(std::chrono::hours(24));
    if (b_->kind == FakeBehaviour::hang_on_socket_wait) {
      // A wait of the kind a socket read is: it ends early only when cancelled.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(24));
      // as_tuple hands the error back as a value. With plain use_awaitable a cancelled wait would
      // throw here and the cancelled flag would never be set.
      auto [ec] = co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      b_->cancelled = ec == asio::error::operation_aborted;
      throw api::AttemptFailure{{api::EndpointError::Kind::Request, "cancelled"}};
    }
    // A zero delay skips the sleep, so the reply comes without the clock having to move.
    if (b_->delay.count()) co_await clock_.sleep_for(b_->delay);
    // Comes after the delay, so a body failure can be made late as well as immediate.
    if (b_->kind == FakeBehaviour::fail_body)
      throw api::AttemptFailure{{api::EndpointError::Kind::ReadBody, "stream reset"}};
    api::HttpReply r;
    r.status = b_->status;
    co_return r;
  }

 private:
  std::shared_ptr<FakeBehaviour> b_;
  tavo::async::Clock& clock_;
};

// Hands out a new FakeConnection on each successful open(), all sharing one FakeBehaviour, so
// counters and recorded requests add up across connections.
class FakeConnector final : public api::Connector {
 public:
  FakeConnector(std::shared_ptr<FakeBehaviour> b, tavo::async::Clock& c) : b_(std::move(b)), clock_(c) {}
  asio::awaitable<std::shared_ptr<api::Connection>> open() override {
    // Counted before the failure check, so refused connects are included.
    ++b_->calls;
    if (b_->kind == FakeBehaviour::fail_connect) {
      // The text goes through the real ConnectError::text(), which puts "tcp connect: " in front
      // of the detail; the expected strings in the tests include that prefix.
      throw api::AttemptFailure{
          {api::EndpointError::Kind::Request,
           api::ConnectError{api::ConnectError::Kind::TcpConnect, "Connection refused"}.text()}};
    }
    co_return std::make_shared<FakeConnection>(b_, clock_);
  }

 private:
  std::shared_ptr<FakeBehaviour> b_;
  tavo::async::Clock& clock_;
};

// Endpoint i of the list is faked by behaviours[i] (by https base_url "https://e<i>").
class FakeFactory final : public api::TransportFactory {
 public:
  FakeFactory(std::vector<std::shared_ptr<FakeBehaviour>> b, tavo::async::Clock& c)
      : b_(std::move(b)), clock_(c) {}
  // Takes HttpsEndpoint only: std::get throws for the other endpoint kinds.
  std::variant<Built, api::ClientBuildError> build(const lifecycle::Endpoint& ep) override {
    const auto& url = std::get<lifecycle::HttpsEndpoint>(ep).base_url;
    const std::size_t i = static_cast<std::size_t>(url.back() - '0');
    // An index without a behaviour throws from at(). The second field, such as "e1", is what the
    // tests later see as the request's authority.
    return Built{std::make_shared<FakeConnector>(b_.at(i), clock_), "e" + std::to_string(i)};
  }

 private:
  std::vector<std::shared_ptr<FakeBehaviour>> b_;
  tavo::async::Clock& clock_;
};

std::vector<lifecycle::Endpoint> endpoints(std::size_t n) {
  std::vector<lifecycle::Endpoint> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(lifecycle::HttpsEndpoint{"https://e" + std::to_string(i)});
  return out;
}

// Runs a send on an io_context while moving the virtual clock in 100 ms steps.
api::SendResult drive(VirtualClock& clock, std::shared_ptr<const api::ApiClient> client, api::HttpRequest req,
                      std::chrono::milliseconds timeout, std::chrono::milliseconds* elapsed) {
  // Local to this call, so coroutines still waiting on it have to be finished before the function
  // returns.
  asio::io_context io;
  std::optional<api::SendResult> out;
  const auto start = clock.now();
  // The handler stores a result even when the coroutine threw; the exception is dropped and the
  // caller then sees a default SendResult.
  asio::co_spawn(io, api::send_api_request(client, std::move(req), timeout, clock),
                 [&](std::exception_ptr, api::SendResult r) { out = std::move(r); });
  // Runs the send up to its first wait before time moves. Without this the first 100 ms step would
  // pass before the attempt had started.
  io.poll();
  // The bound stops a send that never completes: 100000 steps of 100 ms are 10000 virtual seconds.
  for (int i = 0; i < 100000 && !out; ++i) {
    clock.advance(100ms, &io);
    io.poll();
  }
  // Taken before the 25-hour jump below. The value is a multiple of the 100 ms step, so a timeout
  // of 6000 ms is seen after 60 steps as exactly 6000.
  if (elapsed) *elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start);
  // Let abandoned attempts run out before their context goes away.
  clock.advance(std::chrono::hours(25), &io);
  io.poll();
  // If the step limit was reached, the caller gets a default SendResult, which the tests then
  // reject on its missing reply or its error text.
  return out.value_or(api::SendResult{});
}

}  // namespace

// The first endpoint uses up its 6000 ms, the second answers at once with 500. Any HTTP status
// counts as a reply, so the third endpoint is not tried and the total stays at one timeout.
TEST(ApiClient, FallbackTakesFirstReplyAfterOneFullTimeout) {
  VirtualClock clock;
  auto b0 = std::make_shared<FakeBehaviour>(FakeBehaviour{FakeBehaviour::hang});
  auto b1 = std::make_shared<FakeBehaviour>(FakeBehaviour{FakeBehaviour::reply, 500});
  auto b2 = std::make_shared<FakeBehaviour>(FakeBehaviour{FakeBehaviour::reply, 200});
  FakeFactory f({b0, b1, b2}, clock);
  auto client = api::new_api_client(endpoints(3), {}, f, clock);
  std::chrono::milliseconds elapsed{};
  auto r = drive(clock, client, api::HttpRequest{}, 6000ms, &elapsed);
  ASSERT_TRUE(r.reply);
  EXPECT_EQ(r.reply->status, 500);
  // Exactly one timeout: the second endpoint replies without delay and adds nothing.
  EXPECT_EQ(elapsed, 6000ms);
  EXPECT_EQ(b2->calls, 0);
  // Authority per endpoint.
  EXPECT_EQ(b1->seen.at(0).authority, "e1");
  // The next request starts with the first endpoint again.
  b0->kind = FakeBehaviour::fail_connect;
  // Two calls in total, one from each send. The connection that timed out earlier is therefore not
  // used again, since reusing it would have left the count at 1.
  r = drive(clock, client, api::HttpRequest{}, 6000ms, nullptr);
  EXPECT_EQ(b0->calls, 2);
}

// An attempt that outlived its time is cancelled, not left running.
TEST(ApiClient, TimedOutAttemptIsCancelled) {
  VirtualClock clock;
  // A real 24-hour timer is needed here: the virtual clock would let a plain hang end by itself,
  // and the flag could not tell cancellation from a wait that ran out.
  auto b0 = std::make_shared<FakeBehaviour>(FakeBehaviour{FakeBehaviour::hang_on_socket_wait});
  auto b1 = std::make_shared<FakeBehaviour>(FakeBehaviour{FakeBehaviour::reply, 200});
  FakeFactory f({b0, b1}, clock);
  auto client = api::new_api_client(endpoints(2), {}, f, clock);
  auto r = drive(clock, client, api::HttpRequest{}, 6000ms, nullptr);
  ASSERT_TRUE(r.reply);
  EXPECT_EQ(r.reply->status, 200);
  // Read after drive() returned, so the cancellation must have reached the wait while drive() was
  // still polling.
  EXPECT_TRUE(b0->cancelled);
}

// One endpoint refuses the connection, one runs into the 2000 ms timeout and one breaks while its
// body is read. The error keeps one entry per attempt, in endpoint order.
TEST(ApiClient, AllFailedListsEveryEndpointInOrder) {
  VirtualClock clock;
  auto b0 = std::make_shared<FakeBehaviour>(FakeBehaviour{FakeBehaviour::fail_connect});
  auto b1 = std::make_shared<FakeBehaviour>(FakeBehaviour{FakeBehaviour::hang});
  auto b2 = std::make_shared<FakeBehaviour>(FakeBehaviour{FakeBehaviour::fail_body});
  FakeFactory f({b0, b1, b2}, clock);
  auto client = api::new_api_client(endpoints(3), {}, f, clock);
  auto r = drive(clock, client, api::HttpRequest{}, 2000ms, nullptr);
  ASSERT_FALSE(r.reply);
  EXPECT_EQ(
      r.error.text(),
      "all endpoints failed, err: [Request(tcp connect: Connection refused), Timeout(deadline has elapsed), "
      "ReadBody(stream reset)]");
  // With no endpoints the send still completes and reports an empty list, so callers need no
  // special case.
  FakeFactory none({}, clock);
  auto empty = api::new_api_client({}, {}, none, clock);
  EXPECT_TRUE(api::api_client_is_empty(*empty));
  EXPECT_EQ(drive(clock, empty, api::HttpRequest{}, 2000ms, nullptr).error.text(),
            "all endpoints failed, err: []");
}

// Names are compared without regard to case, so both "user-agent" and "User-Agent" go. Headers
// without a default keep their place and the defaults follow in their own order.
TEST(ApiClient, DefaultHeadersReplaceSameNamedOnes) {
  api::HttpRequest req;
  req.headers = {{"user-agent", "caller"}, {"x-keep", "1"}, {"User-Agent", "again"}};
  api::merge_default_headers(req, {{"user-agent", "engine"}, {"authorization", "t"}});
  api::Headers want = {{"x-keep", "1"}, {"user-agent", "engine"}, {"authorization", "t"}};
  EXPECT_EQ(req.headers, want);
}

TEST(Transports, BuildChecksAndErrorTexts) {
  corvel::log::set_max_level(corvel::log::Level::Info);
  std::vector<std::string> errors;
  // The callback holds a reference to the local errors vector, so forwarding has to be switched
  // off again before the test returns.
  corvel::log::set_forwarding(std::make_shared<const corvel::log::NotifyTarget>(
      corvel::log::NotifyTarget{[&](std::string_view, std::string_view t) { errors.emplace_back(t); }}));
  // Never run in this test: the build checks must give their answer without any network step.
  asio::io_context io;
  api::DefaultTransportFactory f(io.get_executor(), tavo::async::system_clock());
  auto build_error = [&](lifecycle::Endpoint ep) -> std::string {
    auto r = f.build(ep);
    if (auto* e = std::get_if<api::ClientBuildError>(&r)) return e->text;
    return "ok";
  };
  lifecycle::VlessEndpoint v;
  v.ip = *lifecycle::IpAddr::parse("10.0.0.1");
  v.domain = "node.test";
  // 22 base64 characters carry 132 bits, which is 16 whole bytes and 4 left over.
  v.key = "AAAAAAAAAAAAAAAAAAAAAA";  // 16 bytes
  EXPECT_EQ(build_error(v), "vless: invalid public key: Invalid public key length: 16 (expected 32)");
  v.key = "not base64!";
  // rfind with position 0 is a starts-with test; the rest of the message is the decoder's own text
  // and is left open.
  EXPECT_EQ(build_error(v).rfind("vless: invalid public key: Invalid base64: ", 0), 0u);
  // 43 characters carry 258 bits, which is the required 32 bytes and 2 bits left over.
  v.key = std::string(43, 'A');
  EXPECT_EQ(build_error(v), "ok");
  // The key is valid at this point, so the empty domain is the only thing left to report.
  v.domain = "";
  EXPECT_EQ(build_error(v), "vless: empty domain");
  EXPECT_EQ(build_error(lifecycle::NoDnsEndpoint{*lifecycle::IpAddr::parse("1.2.3.4"), 1, ""}),
            "nodns: empty domain");
  EXPECT_EQ(build_error(lifecycle::HttpsEndpoint{"/just/a/path"}), "https: empty domain");
  // An IPv6 literal is refused as a host name, while the IPv4 literal in the next check is
  // accepted.
  EXPECT_EQ(build_error(lifecycle::HttpsEndpoint{"https://[::1]:8443/x"}),
            "https: invalid domain: invalid dns name");
  EXPECT_EQ(build_error(lifecycle::HttpsEndpoint{"https://1.2.3.4/x"}), "ok");
  EXPECT_EQ(build_error(lifecycle::HttpsEndpoint{"https://bad host/"}).rfind("https: invalid uri: ", 0), 0u);

  // A bad endpoint is logged and left out; the rest still build.
  v.key = "AAAA";
  v.domain = "node.test";
  auto client = api::new_api_client({v, lifecycle::HttpsEndpoint{"https://api.example.test"}}, {}, f,
                                    tavo::async::system_clock());
  EXPECT_EQ(client->endpoint_clients().size(), 1u);
  // Only the failed build may log: the endpoint that was built adds no line at this level.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "ERROR create client from endpoint: vless: invalid public key: Invalid public key length: 3 "
            "(expected 32)\n");
  corvel::log::set_forwarding(nullptr);

  // The host comes back without scheme, port, path or query.
  auto host = api::base_url_host("https://api.example.test:8443/a?b");
  EXPECT_EQ(std::get<0>(host), "api.example.test");
}

TEST(Transports, ConnectErrorTexts) {
  using K = api::ConnectError::Kind;
  EXPECT_EQ((api::ConnectError{K::TcpConnectTimeout, {}}.text()),
            "tcp connect timeout: deadline has elapsed");
  // For a handshake timeout the detail string is the time the TCP connect took, and it goes in
  // brackets at the end; for a DNS error it follows the colon.
  EXPECT_EQ((api::ConnectError{K::HandshakeTimeout, "2.5s"}.text()),
            "handshake timeout: deadline has elapsed (tcp connect cost 2.5s)");
  EXPECT_EQ((api::ConnectError{K::ResolveDnsError, "no ip found"}.text()), "resolve dns: no ip found");
}

// Real TLS + HTTP/2 against the stand-in: a silent server runs into the
// handshake budget, a server with an untrusted certificate fails the handshake.
TEST(Transports, NoDnsEndpointAgainstStandinAndSilentServer) {
  tavo::async::Runtime rt("transport-test", 2);
  tavo::testing::ServiceStandin standin;
  VirtualClock vclock;
  api::DefaultTransportFactory f(rt.executor(), tavo::async::system_clock());
  lifecycle::NoDnsEndpoint ep{*lifecycle::IpAddr::parse("127.0.0.1"), standin.port(), "localhost"};
  auto client = api::new_api_client({ep}, {{"authorization", "Bearer t"}}, f, tavo::async::system_clock());
  auto body = std::make_shared<const api::Bytes>(api::Bytes{0x80});
  // The empty string is the etag sent as if-none-match. The flag picks the reason header: false
  // gives "connect", true gives "check".
  auto out = tavo::async::block_on(
      rt, lifecycle::route_request(client, body, "", false, tavo::async::system_clock()));
  ASSERT_TRUE(std::holds_alternative<lifecycle::RouteReply>(out))
      << std::get<lifecycle::RouteError>(out).text();
  auto& reply = std::get<lifecycle::RouteReply>(out);
  EXPECT_EQ(reply.etag, "n1.a1.d1.g1.b1.di1.p1");
  EXPECT_TRUE(reply.protocol_current);
  auto reqs = standin.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The authority is the endpoint's domain, although the connection goes to its IP address.
  EXPECT_EQ(reqs[0].authority, "localhost");
  std::vector<std::string> names;
  for (auto& [k, v] : reqs[0].headers) names.push_back(k);
  // Order matters in this comparison: the route request's own headers come first and the client's
  // default headers are appended after them.
  std::vector<std::string> want = {"x-corvel-protocol-version", "x-route-reason", "if-none-match",
                                   "accept-encoding",           "date",           "authorization"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(reqs[0].header("x-route-reason"), "connect");
  // With no known etag the header is still sent, with an empty value; the name list above shows it
  // is present.
  EXPECT_EQ(reqs[0].header("if-none-match"), "");

  // A listener that accepts and never speaks: the handshake budget runs out.
  asio::ip::tcp::acceptor silent(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  // Keeps the accepted socket open. If it were destroyed, the connection would close and the
  // client would see a broken handshake instead of a timeout.
  std::vector<asio::ip::tcp::socket> held;
  std::mutex held_mu;
  silent.async_accept([&](std::error_code ec, asio::ip::tcp::socket s) {
    // The handler runs on a runtime thread, not on the test's thread.
    std::lock_guard l(held_mu);
    if (!ec) held.push_back(std::move(s));
  });
  lifecycle::NoDnsEndpoint quiet{*lifecycle::IpAddr::parse("127.0.0.1"), silent.local_endpoint().port(),
                                 "localhost"};
  auto quiet_client = api::new_api_client({quiet}, {}, f, tavo::async::system_clock());
  api::HttpRequest req;
  // The 10 s limit has to be longer than the handshake budget; otherwise the attempt would end as
  // "Timeout(deadline has elapsed)" and not as a handshake timeout.
  auto sent =
      tavo::async::block_on(rt, api::send_api_request(quiet_client, req, 10s, tavo::async::system_clock()));
  ASSERT_FALSE(sent.reply);
  ASSERT_EQ(sent.error.errors.size(), 1u);
  // Only the start is compared, because the connect cost that follows changes from run to run.
  EXPECT_EQ(sent.error.errors[0].debug().rfind(
                "Request(handshake timeout: deadline has elapsed (tcp connect cost ", 0),
            0u)
      << sent.error.errors[0].debug();
  silent.close();
  rt.stop();
}

// Attempts on an "https" endpoint that come while its host is being resolved
// wait for that one resolution instead of starting their own.
TEST(Transports, ConcurrentAttemptsShareOneResolution) {
  // Atomic because the resolver callback runs off the test's thread, which reads the counter while
  // the lookup is blocked.
  std::atomic<int> lookups{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Holds lookups by reference, so it must be removed before the test ends. The shared future is
  // copied in, so each call to the callback could wait on it.
  corvel::infra::set_resolve_host([&lookups, released](const std::string&) {
    ++lookups;
    // Blocks the lookup until the test releases it; the 20 s limit keeps a failed test from
    // hanging for good.
    released.wait_for(std::chrono::seconds(20));
    return std::optional<std::vector<std::string>>(std::vector<std::string>{"127.0.0.1"});
  });
  asio::io_context io;
  api::DefaultTransportFactory f(io.get_executor(), tavo::async::system_clock());
  auto built = f.build(lifecycle::HttpsEndpoint{"https://shared.example.test"});
  ASSERT_TRUE(std::holds_alternative<api::TransportFactory::Built>(built));
  // All three attempts go through this one connector, so what is tested is sharing between
  // attempts on the same endpoint.
  auto connector = std::get<api::TransportFactory::Built>(built).connector;
  // A plain int is enough, since the coroutines run only while this thread polls or runs io.
  int finished = 0;
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(
        io,
        [connector, &finished]() -> asio::awaitable<void> {
          try {
            co_await connector->open();  // nothing listens on 127.0.0.1:443, or its TLS refuses the name
          } catch (...) {
          }
          // Success and failure count alike: the test is about the number of lookups, not about
          // the connection.
          ++finished;
        },
        asio::detached);
  io.poll();  // every attempt now waits for the host's address
  // Waits up to 10 s (2000 times 5 ms) for the lookup to begin. Release comes only after the poll
  // above, so the three attempts overlap with one unfinished lookup.
  for (int i = 0; i < 2000 && lookups.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  release.set_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (finished < 3 && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(50));
  corvel::infra::set_resolve_host(nullptr);
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(lookups.load(), 1);
}

// An "https" endpoint resolves its host once and connects to the https port
// (443; the stand-in's port here), verifying the certificate for that host.
TEST(Transports, HttpsEndpointAgainstStandin) {
  tavo::async::Runtime rt("transport-test", 2);
  tavo::testing::ServiceStandin standin;
  // Has to be set before the first request connects, because the endpoint's URL names no port.
  api::set_https_port(standin.port());
  api::DefaultTransportFactory f(rt.executor(), tavo::async::system_clock());
  auto client = api::new_api_client({lifecycle::HttpsEndpoint{"https://127.0.0.1/ignored/path"}}, {}, f,
                                    tavo::async::system_clock());
  auto body = std::make_shared<const api::Bytes>(api::Bytes{0x80});
  // The same client is used for both rounds, which lets the second one find the connection the
  // first one opened.
  for (int i = 0; i < 2; ++i) {
    auto out = tavo::async::block_on(
        rt, lifecycle::route_request(client, body, "", true, tavo::async::system_clock()));
    ASSERT_TRUE(std::holds_alternative<lifecycle::RouteReply>(out))
        << std::get<lifecycle::RouteError>(out).text();
    EXPECT_EQ(std::get<lifecycle::RouteReply>(out).etag, "n1.a1.d1.g1.b1.di1.p1");
  }
  auto reqs = standin.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Host only: neither the URL's path nor the port in use becomes part of the authority.
  EXPECT_EQ(reqs[0].authority, "127.0.0.1");
  EXPECT_EQ(reqs[0].header("x-route-reason"), "check");
  EXPECT_EQ(standin.connections(), 1u);  // the second request reused the connection
  // The port setting is not tied to this client, so it is reset for the tests that follow.
  api::set_https_port(0);
  rt.stop();
}

TEST(RouteRequest, ReplyReadingRules) {
  auto reply = [](int status, std::vector<std::pair<std::string, std::string>> h, api::Bytes body = {}) {
    api::HttpReply r;
    r.status = status;
    r.headers = std::move(h);
    r.body = std::move(body);
    return r;
  };
  // std::get throws if the reply was accepted, so an unexpected success also fails the test.
  auto err = [](lifecycle::RouteOutcome o) { return std::get<lifecycle::RouteError>(o).text(); };
  // The etag is required whatever the status is, so a 304 or 500 without it is reported as a
  // missing header and not by its status alone.
  for (int status : {200, 304, 500}) {
    EXPECT_EQ(err(lifecycle::read_route_reply(reply(status, {}))),
              "missing x-etag header, status=" + std::to_string(status));
  }
  // The DEL byte 0x7f makes the value invalid, while a tab, used in a later check, is accepted.
  EXPECT_EQ(err(lifecycle::read_route_reply(reply(200, {{"x-etag", "a\x7f"}}))),
            "invalid x-etag header, status=200");
  EXPECT_EQ(
      err(lifecycle::read_route_reply(reply(200, {{"x-etag", "e"}, {"content-encoding", "br"}}, {1, 2, 3})))
          .rfind("brotli decode failed: ", 0),
      0u);
  // The encoding name is matched with exact case: "BR" is not taken as Brotli, so the three bytes
  // come back undecoded where "br" failed above.
  auto upper =
      lifecycle::read_route_reply(reply(200, {{"x-etag", "e"}, {"content-encoding", "BR"}}, {1, 2, 3}));
  EXPECT_EQ(std::get<lifecycle::RouteReply>(upper).body, (api::Bytes{1, 2, 3}));
  // The version is compared as text: "05" equals 5 as a number but does not count as current. Such
  // a reply is still accepted, only with protocol_current false.
  for (const char* v : {"05", "6"}) {
    auto r = lifecycle::read_route_reply(reply(200, {{"x-etag", "e"}, {"x-corvel-protocol-version", v}}));
    EXPECT_FALSE(std::get<lifecycle::RouteReply>(r).protocol_current);
  }
  EXPECT_TRUE(
      std::get<lifecycle::RouteReply>(
          lifecycle::read_route_reply(reply(200, {{"x-etag", "e\t"}, {"x-corvel-protocol-version", "5"}})))
          .protocol_current);

  // A Brotli bomb is refused instead of being inflated without bound.
  api::Bytes zeros(lifecycle::kMaxRouteBody + 1, 0);
  auto packed = api::encode_report_body(zeros);
  ASSERT_TRUE(packed.brotli);
  EXPECT_EQ(err(lifecycle::read_route_reply(
                reply(200, {{"x-etag", "e"}, {"content-encoding", "br"}}, packed.bytes))),
            "brotli decode failed: decoded body exceeds 33554432 bytes");
}

TEST(RouteRequest, BuildsHeadersAndDate) {
  using namespace std::chrono;
  api::Bytes body = {1};
  // Five seconds before the epoch: the date is held at "0" and does not become a negative number.
  auto built = lifecycle::build_route_request(body, "", true, system_clock::time_point(seconds(-5)));
  auto& req = std::get<api::HttpRequest>(built);
  EXPECT_EQ(req.headers.back(), (std::pair<std::string, std::string>{"date", "0"}));
  EXPECT_EQ(req.headers[1].second, "check");
  EXPECT_EQ(req.headers[2], (std::pair<std::string, std::string>{"if-none-match", ""}));
  EXPECT_EQ(("https://" + req.authority + req.path).size(), 33u);
}

// Both conditions are needed for compression: 1023 bytes are left alone even though they would
// shrink, and 2048 bytes of noise are left alone because they would not.
TEST(ReportBody, CompressesFrom1024BytesOnlyWhenSmaller) {
  EXPECT_FALSE(api::encode_report_body(api::Bytes(1023, 'a')).brotli);
  EXPECT_TRUE(api::encode_report_body(api::Bytes(1024, 'a')).brotli);
  api::Bytes noise(2048);
  std::uint32_t x = 1;
  // A fixed-seed generator, taking bits 16 to 23 of each state, gives the same hard-to-compress
  // bytes on every run.
  for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  auto r = api::encode_report_body(noise);
  EXPECT_FALSE(r.brotli);
  // When compression does not pay, the original bytes are returned, not the larger packed ones.
  EXPECT_EQ(r.bytes, noise);
  // A slash is added only if the directory lacks one, and an empty directory gives the bare file
  // name.
  EXPECT_EQ(tavo::io::data_file_path("/d/", "route.bin"), "/d/route.bin");
  EXPECT_EQ(tavo::io::data_file_path("/d", "route.bin"), "/d/route.bin");
  EXPECT_EQ(tavo::io::data_file_path("", "route.bin"), "route.bin");
}

#include "engine/lifecycle/params.hpp"
#include "lib/reality/reality.hpp"
#include "testing/reality_node/node.hpp"

// The vless transport: REALITY to a node, VLESS to the proxy pseudo-host, which
// the node maps to the stand-in's cleartext HTTP/2 port.
TEST(Transports, VlessEndpointThroughRealityNode) {
  tavo::async::Runtime rt("vless-test", 2);
  lifecycle::EngineParams params;
  params.vless_user_id = "0123456789abcdef0123456789abcdef";
  // The client reads the user id from these shared parameters when it connects; the endpoint
  // itself does not carry it.
  lifecycle::set_engine_params(params);
  tavo::testing::ServiceStandin standin(params);
  tavo::testing::RealityNodeConfig node_cfg;
  // Any fixed key serves here. The largest value is 31 * 7 + 1 = 218, so each fits in a byte.
  for (std::size_t i = 0; i < 32; ++i) node_cfg.private_key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::array<std::uint8_t, 8> sid{1, 2, 3, 4, 5, 6, 7, 8};
  // The node has to know the same short id that the endpoint sends below.
  node_cfg.short_ids.insert(sid);
  node_cfg.domain_targets[params.proxy_pseudo_host] = standin.plain_port();
  tavo::testing::RealityNode node(node_cfg);

  lifecycle::VlessEndpoint ep;
  ep.ip = *lifecycle::IpAddr::parse("127.0.0.1");
  ep.port = node.port();
  // Taken from the running node, so the client's key always matches the private key set above.
  ep.key = tavo::reality::encode_public_key(node.public_key());
  ep.short_id = sid;
  ep.domain = "www.example.test";
  api::DefaultTransportFactory f(rt.executor(), tavo::async::system_clock());
  auto client = api::new_api_client({ep}, {}, f, tavo::async::system_clock());
  ASSERT_EQ(client->endpoint_clients().size(), 1u);
  auto body = std::make_shared<const api::Bytes>(api::Bytes{0x80});
  auto out = tavo::async::block_on(
      rt, lifecycle::route_request(client, body, "", true, tavo::async::system_clock()));
  ASSERT_TRUE(std::holds_alternative<lifecycle::RouteReply>(out))
      << std::get<lifecycle::RouteError>(out).text();
  EXPECT_EQ(std::get<lifecycle::RouteReply>(out).etag, "n1.a1.d1.g1.b1.di1.p1");
  auto reqs = standin.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The request does not carry ep.domain as its authority; that name belongs to the outer
  // connection.
  EXPECT_EQ(reqs[0].authority, "127.0.0.1");
  EXPECT_EQ(reqs[0].header("x-route-reason"), "check");

  // Without a configured user id the endpoint cannot connect.
  lifecycle::set_engine_params(lifecycle::EngineParams{});
  // Building still works without a user id; the error appears only when the first request
  // connects, as a handshake failure.
  auto again = api::new_api_client({ep}, {}, f, tavo::async::system_clock());
  auto failed =
      tavo::async::block_on(rt, lifecycle::route_request(again, body, "", true, tavo::async::system_clock()));
  ASSERT_TRUE(std::holds_alternative<lifecycle::RouteError>(failed));
  EXPECT_NE(std::get<lifecycle::RouteError>(failed).text().find("handshake: vless user id is not configured"),
            std::string::npos);
  rt.stop();
}

// The URL's host decides which default headers are used. Authorization is sent only to a host that
// is one of the client's endpoints; other headers go everywhere, and a URL that cannot be parsed
// is treated as a foreign host.
TEST(Capture, CredentialOnlyForTheServiceOwnHosts) {
  VirtualClock clock;
  auto b0 = std::make_shared<FakeBehaviour>();
  FakeFactory f({b0}, clock);
  auto client =
      api::new_api_client(endpoints(1), {{"authorization", "Bearer secret"}, {"user-agent", "u"}}, f, clock);
  auto names = [](const api::Headers& h) {
    std::vector<std::string> out;
    for (auto& [k, v] : h) out.push_back(k);
    return out;
  };
  EXPECT_EQ(names(api::capture_headers("https://e0/capture", *client)),
            (std::vector<std::string>{"authorization", "user-agent"}));
  EXPECT_EQ(names(api::capture_headers("https://collector.other.test:8443/c", *client)),
            (std::vector<std::string>{"user-agent"}));
  EXPECT_EQ(names(api::capture_headers("not a url", *client)), (std::vector<std::string>{"user-agent"}));
}

#include "lib/h2/tls.hpp"
#include "lib/trust/test_seam.hpp"

namespace {

// A TLS server that speaks only HTTP/1.1 and selects no protocol by ALPN (as
// servers without HTTP/2 do): reads one request per connection turn (head and
// content-length body), keeps it, and answers 200 with a body.
asio::ssl::context plain_tls_server(const tavo::trust::testing::LoopbackPki& pki) {
  // No ALPN callback is set on this context, which is why the server selects no protocol.
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain(asio::buffer(pki.server.cert_pem));
  ctx.use_private_key(asio::buffer(pki.server.key_pem), asio::ssl::context::pem);
  return ctx;
}

// Accepting and serving run as coroutines on the given executor and use this object's members, so
// the tests call close() and stop the runtime before it is destroyed. Each connection has its own
// coroutine; the request list they share is guarded by mu_.
class Http1UploadServer {
 public:
  explicit Http1UploadServer(asio::any_io_executor ex)
      : pki_(tavo::trust::testing::make_loopback_pki(true)),
        tls_(plain_tls_server(pki_)),
        acceptor_(ex, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Started in the constructor body, when the certificate, the TLS context and the acceptor are
    // ready. The mutex and the list are declared later but are initialized by then too.
    asio::co_spawn(ex, accept_loop(), asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Returns a copy taken under the lock, so the caller can go through it while connections add
  // more.
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  // Makes the pending accept fail, which ends accept_loop; connections already accepted go on.
  void close() { acceptor_.close(); }
  // Replies only once this many requests arrived (bounded), so requests overlap.
  void hold_replies_until(std::size_t n) { hold_ = n; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(tavo::io::use_nothrow);
      if (ec) co_return;
      // Not awaited, so a second connection is accepted while the first is still held.
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket sock) {
    asio::ssl::stream<asio::ip::tcp::socket> s(std::move(sock), tls_);
    auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, tavo::io::use_nothrow);
    if (hec) co_return;
    std::string buf;
    for (;;) {
      auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        auto at = buf.find("content-length: ");
        // The literal "content-length: " is 16 characters long and must match in lower case.
        // Requiring at < end keeps text in the body from being taken for the header. Without the
        // header the length stays 0.
        if (at != std::string::npos && at < end) length = std::stoul(buf.substr(at + 16));
        // end + 4 is where the body starts. For a 4-byte body the request is complete at end + 8
        // bytes; until then the loop reads more.
        if (buf.size() >= end + 4 + length) {
          {
            // The inner block frees the lock before requests() is called below, which locks the
            // same non-recursive mutex and would otherwise deadlock.
            std::lock_guard l(mu_);
            requests_.push_back(buf.substr(0, end + 4 + length));
          }
          // Removes just this request, so bytes of a following one stay in the buffer.
          buf.erase(0, end + 4 + length);
          // Waits at most 500 times 10 ms, about 5 s, which is under the tests' 10 s send limit.
          // The current request is already in the count.
          for (int i = 0; i < 500 && requests().size() < hold_.load(); ++i) {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
            co_await t.async_wait(tavo::io::use_nothrow);
          }
          std::string reply = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok";
          auto [wec, wn] = co_await asio::async_write(s, asio::buffer(reply), tavo::io::use_nothrow);
          if (wec) co_return;
          // Looks at the buffer again before reading, since the next request may already be there
          // in full.
          continue;
        }
      }
      char tmp[4096];
      auto [rec, n] = co_await s.async_read_some(asio::buffer(tmp), tavo::io::use_nothrow);
      if (rec) co_return;
      buf.append(tmp, n);
    }
  }

  // Declared before tls_, which is built from it; members are initialized in this order.
  tavo::trust::testing::LoopbackPki pki_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  // 0 means replies are not held. Atomic because the test sets it while connections are being
  // served.
  std::atomic<std::size_t> hold_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
};

}  // namespace

// A server that does not select "h2" carries the data-collection upload (a
// request of the default version) as HTTP/1.1 on one kept connection; service
// requests, built for HTTP/2, are not sent there.
// Two default-version requests at once on an endpoint without h2: the second
// does not take the first one's busy connection; each gets its own reply.
TEST(Transports, Http1RequestsSideBySideEachGetTheirReply) {
  tavo::async::Runtime rt("transport-test", 2);
  Http1UploadServer server(rt.executor());
  api::DefaultTransportFactory f(rt.executor(), tavo::async::system_clock());
  lifecycle::NoDnsEndpoint ep{*lifecycle::IpAddr::parse("127.0.0.1"), server.port(), "localhost"};
  auto client = api::new_api_client({ep}, {}, f, tavo::async::system_clock());
  // A first exchange leaves an idle connection in the pool.
  tavo::async::block_on(rt, api::post_capture("https://localhost/capture", api::Bytes{'0'}, client,
                                              tavo::async::system_clock()));
  // One request is already recorded, so 3 is reached only when both of the following ones have
  // arrived; neither is answered before that unless the wait runs out.
  server.hold_replies_until(3);
  api::HttpRequest req;
  ASSERT_TRUE(api::parse_request_url("https://localhost/capture", req));
  req.method = "POST";
  // Marks the request as default-version, which allows HTTP/1.1; without it the endpoint would
  // refuse the request.
  req.http2 = false;
  req.body = {'x'};
  // Spawned with a future and not through block_on, which would finish the first request before
  // the second one starts.
  auto a = asio::co_spawn(rt.executor(), api::send_api_request(client, req, 10s, tavo::async::system_clock()),
                          asio::use_future);
  auto b = asio::co_spawn(rt.executor(), api::send_api_request(client, req, 10s, tavo::async::system_clock()),
                          asio::use_future);
  for (auto* fut : {&a, &b}) {
    auto r = fut->get();
    ASSERT_TRUE(r.reply) << r.error.text();
    EXPECT_EQ(r.reply->status, 200);
  }
  // Exactly three, so no request was sent twice on the way.
  EXPECT_EQ(server.requests().size(), 3u);
  server.close();
  rt.stop();
}

TEST(Transports, Http1UploadOverNonH2Tls) {
  tavo::async::Runtime rt("transport-test", 2);
  Http1UploadServer server(rt.executor());
  api::DefaultTransportFactory f(rt.executor(), tavo::async::system_clock());
  lifecycle::NoDnsEndpoint ep{*lifecycle::IpAddr::parse("127.0.0.1"), server.port(), "localhost"};
  auto client = api::new_api_client({ep}, {{"authorization", "Bearer t"}}, f, tavo::async::system_clock());
  for (int i = 0; i < 2; ++i) {
    tavo::async::block_on(rt, api::post_capture("https://localhost/capture", api::Bytes{'l', 'i', 'n', 'e'},
                                                client, tavo::async::system_clock()));
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The request line has the path only, and the host header comes first.
  EXPECT_EQ(reqs[0].rfind("POST /capture HTTP/1.1\r\nhost: localhost\r\n", 0), 0u) << reqs[0];
  // The default header is included because localhost is the host of the client's own endpoint.
  EXPECT_NE(reqs[0].find("authorization: Bearer t\r\n"), std::string::npos);
  EXPECT_NE(reqs[0].find("content-length: 4\r\n\r\nline"), std::string::npos) << reqs[0];

  api::HttpRequest h2_only;  // built for HTTP/2 like every service request
  auto sent =
      tavo::async::block_on(rt, api::send_api_request(client, h2_only, 10s, tavo::async::system_clock()));
  ASSERT_FALSE(sent.reply);
  ASSERT_EQ(sent.error.errors.size(), 1u);
  EXPECT_NE(sent.error.errors[0].debug().find("server did not select h2"), std::string::npos)
      << sent.error.errors[0].debug();
  // Still two: the refused request was never written to this server.
  EXPECT_EQ(server.requests().size(), 2u);
  server.close();
  rt.stop();
}
