/*
 * Checks how client queries enter the resolver: equal questions asked at the same time share one
 * pipeline run, while a datagram task and a stream exchange carry one query and its reply. The
 * sharing tests spawn several resolutions, pump the event loop until they are parked in
 * GatedGroup, count the calls that reached it, and then open or abort the gate. The spawn order
 * matters, because the first resolution becomes the leader and later ones wait for its result.
 */
#include <gtest/gtest.h>

#include "engine/dns/tests/fakes.hpp"

using namespace corvel::dns;
using namespace corvel::dns::testing;
using namespace std::chrono_literals;
namespace rt = tavo::dns::rtype;

namespace {

// A proxy group whose answers wait until the test opens the gate.
class GatedGroup : public ProxyGroup {
 public:
  explicit GatedGroup(asio::io_context& io) : io_(io) {}
  int calls = 0;
  bool fail = false;
  std::vector<std::shared_ptr<asio::steady_timer>> waiting;
  asio::awaitable<ProxyDnsResult> remote_query_dns(Bytes query, uint16_t) override {
    ++calls;
    // A timer at time_point::max() does not expire in practice, so this wait works as a gate:
    // cancelling the timer is what wakes the coroutine, with operation_aborted as the expected
    // result.
    auto t = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
    waiting.push_back(t);
    auto [ec] = co_await t->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // Both open() and abort_first() wake the wait with operation_aborted. The address in
    // cancelled_ tells them apart, and turns the abort into an exception thrown through the
    // caller.
    if (ec != asio::error::operation_aborted || cancelled_.count(t.get())) throw std::system_error(ec);
    if (fail) co_return ProxyDnsResult{std::nullopt, std::string("node down")};
    co_return ProxyDnsResult{answer_for(query, {a_record("example.com.", "192.0.2.8", 60)}), {}};
  }
  // The waiting coroutines resume on a later poll, not inside cancel(). The list can be cleared at
  // once because each coroutine frame holds its own shared_ptr to its timer.
  void open() {
    for (auto& t : waiting) t->cancel();
    waiting.clear();
  }
  void abort_first() {
    cancelled_.insert(waiting.front().get());
    kept_.push_back(waiting.front());  // held, so no later timer gets its address
    waiting.front()->cancel();
    waiting.erase(waiting.begin());
  }
  bool group_supports_family(int) const override { return true; }
  std::vector<std::string> client_names() const override { return {}; }

 private:
  asio::io_context& io_;
  std::set<asio::steady_timer*> cancelled_;
  std::vector<std::shared_ptr<asio::steady_timer>> kept_;
};

// restart() clears the stopped state left when an earlier run ran out of work; without it poll()
// would return at once. poll() runs what is ready and does not wait, so it comes back while
// queries still hang at the gate.
void pump(asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace

TEST(DnsIntake, IdenticalQuestionsShareOneResolution) {
  Harness h;
  // With mode 0 a proxied name is asked of the group; a synthetic answer would bypass the gate.
  set_dns_zero_rtt_mode(0);
  auto group = std::make_shared<GatedGroup>(h.io);
  h.router->routes["example.com"] = DnsRoute{RouteKind::Proxy, group, std::nullopt};
  h.router->routes["Example.COM"] = DnsRoute{RouteKind::Proxy, group, std::nullopt};
  auto f1 =
      asio::co_spawn(h.io, resolve_shared(h.ctx, query_bytes(100, "Example.COM.", rt::A)), asio::use_future);
  auto f2 = asio::co_spawn(h.io, resolve_shared(h.ctx, query_bytes(200, "example.com", rt::A, 3)),
                           asio::use_future);
  auto f3 = asio::co_spawn(h.io, resolve_shared(h.ctx, query_bytes(300, "example.com", rt::AAAA)),
                           asio::use_future);
  pump(h.io);
  EXPECT_EQ(group->calls, 2);  // A shared across case and class; AAAA separate
  group->open();
  pump(h.io);
  auto a1 = f1.get(), a2 = f2.get();
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(parse_ok(*a1).header.id, 100);
  EXPECT_EQ(parse_ok(*a2).header.id, 200);
  EXPECT_EQ(parse_ok(*a2).answers.size(), 1u);
  EXPECT_TRUE(f3.get());
  EXPECT_EQ(inflight_table_size(), 0u);
  // A query after the first finished runs the pipeline again (which now has
  // the answer cached), rather than taking the finished answer from the table.
  int routes = h.router->calls;
  auto f4 =
      asio::co_spawn(h.io, resolve_shared(h.ctx, query_bytes(400, "example.com", rt::A)), asio::use_future);
  pump(h.io);
  EXPECT_EQ(h.router->calls, routes + 1);
  auto a4 = f4.get();
  ASSERT_TRUE(a4);
  EXPECT_EQ(parse_ok(*a4).header.id, 400);
}

TEST(DnsIntake, FailedLeaderGivesEveryoneServfail) {
  Harness h;
  LogCapture logs;
  set_dns_zero_rtt_mode(0);
  auto group = std::make_shared<GatedGroup>(h.io);
  group->fail = true;
  h.router->routes["f.example"] = DnsRoute{RouteKind::Proxy, group, std::nullopt};
  auto f1 = asio::co_spawn(h.io, resolve_shared(h.ctx, query_bytes(1, "f.example", rt::A)), asio::use_future);
  auto f2 = asio::co_spawn(h.io, resolve_shared(h.ctx, query_bytes(2, "f.example", rt::A)), asio::use_future);
  pump(h.io);
  group->open();
  pump(h.io);
  for (auto* f : {&f1, &f2}) {
    auto r = f->get();
    ASSERT_TRUE(r);
    auto m = parse_ok(*r);
    EXPECT_EQ(m.header.rcode, dns::rcode::SERVFAIL);
    EXPECT_EQ(m.questions.size(), 1u);
  }
  // Both callers log the shared failure, hence two lines.
  EXPECT_EQ(logs.count("resolve f.example:A failed, reply SERVFAIL: "), 2u);
}

TEST(DnsIntake, AbandonedLeaderIsReplacedByAFollower) {
  Harness h;
  set_dns_zero_rtt_mode(0);
  auto group = std::make_shared<GatedGroup>(h.io);
  h.router->routes["example.com"] = DnsRoute{RouteKind::Proxy, group, std::nullopt};
  auto f1 =
      asio::co_spawn(h.io, resolve_shared(h.ctx, query_bytes(1, "example.com", rt::A)), asio::use_future);
  // Spawned second, so this one waits as the follower; abort_first() depends on the leader's timer
  // being at the front.
  auto f2 =
      asio::co_spawn(h.io, resolve_shared(h.ctx, query_bytes(2, "example.com", rt::A)), asio::use_future);
  pump(h.io);
  EXPECT_EQ(group->calls, 1);
  group->abort_first();  // the leader's work dies with an error thrown through it
  pump(h.io);
  EXPECT_THROW(f1.get(), std::system_error);
  EXPECT_EQ(group->calls, 2);  // the follower leads now
  group->open();
  pump(h.io);
  auto r = f2.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(parse_ok(*r).header.id, 2);
}

TEST(DnsIntake, DatagramTaskSendsAnswerOrLogs) {
  Harness h;
  LogCapture logs;
  std::vector<Bytes> sent;
  ReplySink sink = [&](Bytes b) -> asio::awaitable<void> {
    sent.push_back(std::move(b));
    co_return;
  };
  run(h.io, dns_query_task(h.ctx, query_bytes(5, "x.example", rt::ANY), sink));
  ASSERT_EQ(sent.size(), 1u);
  // Three bytes cannot hold the 12-byte DNS header, so parsing fails: sent stays at 1 and the
  // error goes to the log.
  run(h.io, dns_query_task(h.ctx, Bytes{1, 2, 3}, sink));
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(logs.count("resolve dns error: "), 1u);
}

TEST(DnsIntake, StreamExchange) {
  Harness h;
  auto& budget = h.budget;
  // Port 0 lets the system choose a free port; the client reads the choice back with
  // local_endpoint().
  asio::ip::tcp::acceptor acc(h.io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The stream is a local of this coroutine, so the connection closes at the latest when the
  // exchange returns. That close is what ends the client's read loop.
  auto serve_one = [&]() -> asio::awaitable<void> {
    auto s = co_await acc.async_accept(asio::use_awaitable);
    tavo::io::TcpStream st(std::move(s));
    co_await dns_stream_exchange(st, h.ctx);
  };
  // Sends `out`, then reads until the server closes.
  auto client = [&](Bytes out) -> asio::awaitable<Bytes> {
    asio::ip::tcp::socket s(h.io);
    co_await s.async_connect(acc.local_endpoint(), asio::use_awaitable);
    if (!out.empty()) co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
    Bytes in;
    std::array<uint8_t, 512> buf;
    for (;;) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) break;
      in.insert(in.end(), buf.begin(), buf.begin() + n);
    }
    co_return in;
  };
  auto framed = [](const Bytes& m) {
    // DNS over TCP puts a two-byte big-endian length before the message; the second cast keeps the
    // low byte. A 300-byte message gets 0x01, 0x2C.
    Bytes b = {static_cast<uint8_t>(m.size() >> 8), static_cast<uint8_t>(m.size())};
    b.insert(b.end(), m.begin(), m.end());
    return b;
  };
  // Two messages: only the first is answered.
  {
    Bytes two = framed(query_bytes(7, "a.example", rt::ANY));
    auto second = framed(query_bytes(8, "b.example", rt::ANY));
    two.insert(two.end(), second.begin(), second.end());
    asio::co_spawn(h.io, serve_one(), asio::detached);
    Bytes in = run(h.io, client(two));
    ASSERT_GE(in.size(), 2u);
    size_t len = (size_t(in[0]) << 8) | in[1];
    // The total equals one framed reply, which rules out an answer to the second message.
    EXPECT_EQ(in.size(), len + 2);
    EXPECT_EQ(parse_ok(Bytes(in.begin() + 2, in.end())).header.id, 7);
  }
  // Length 0: nothing to parse, closed without an answer.
  {
    asio::co_spawn(h.io, serve_one(), asio::detached);
    EXPECT_TRUE(run(h.io, client(Bytes{0, 0})).empty());
  }
  // Refused by the budget: never read, counted.
  {
    budget->limit = 10;
    asio::co_spawn(h.io, serve_one(), asio::detached);
    EXPECT_TRUE(run(h.io, client(framed(query_bytes(9, "c.example", rt::ANY)))).empty());
    EXPECT_EQ(budget->refusals, 1);
    // Lifted again so that the empty read in the next block cannot come from a refusal.
    budget->limit = SIZE_MAX;
  }
  // A silent client is dropped after the idle limit.
  {
    asio::co_spawn(h.io, serve_one(), asio::detached);
    // Nothing is written, so the client's read ends when the server side gives up.
    EXPECT_TRUE(run(h.io, client(Bytes{})).empty());
  }
}
