#include "engine/proxy/group.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>
#include <map>
#include <thread>

#include "lib/async/clock.hpp"

namespace corvel::proxy {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ProxyClient client(const std::string& host, bool v6 = false) {
  ProxyClient c;
  c.host = host;
  c.transport = std::make_shared<ClientTransport>();
  c.probe = std::make_shared<ProbeCell>();
  c.families = {true, v6};
  return c;
}

std::shared_ptr<Group> group_of(std::vector<std::string> hosts, std::vector<std::string> serials = {},
                                SelectionObserver obs = [](const std::string&) {}) {
  ClientList l;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    l.clients.push_back(client(hosts[i]));
    l.serials.push_back(serials.empty() ? hosts[i] : serials[i]);
    l.configured.push_back(false);
  }
  return Group::assemble(std::move(l), 300s, std::move(obs), {});
}

// What each scripted attempt does, on the group's virtual clock: fail at
// once, succeed after a delay, or hang until cancelled.
struct Script {
  explicit Script(tavo::async::VirtualClock& c) : clock(c) {}
  tavo::async::VirtualClock& clock;
  std::map<std::string, std::pair<char, std::chrono::milliseconds>> plan;  // 'f' fail, 's' succeed, 'h' hang
  std::map<std::string, Clock::time_point> started;
  int cancelled = 0;
  std::function<asio::awaitable<std::variant<int, ProxyClientError>>(const ProxyClient&)> work() {
    return [this](const ProxyClient& c) -> asio::awaitable<std::variant<int, ProxyClientError>> {
      started[c.host] = clock.now();
      auto [what, delay] = plan.at(c.host);
      if (what == 'f') co_return ProxyClientError::of(ProxyError::h2(c.host));
      if (!co_await clock.sleep_for(what == 'h' ? std::chrono::milliseconds(1h) : delay)) {
        ++cancelled;
        co_return ProxyClientError::of(ProxyError::h2("cancelled"));
      }
      co_return static_cast<int>(c.host.size());
    };
  }
};

// Runs a group task on one thread and the group's virtual clock.
struct VirtualRun {
  asio::io_context io;
  tavo::async::VirtualClock clock;
  template <class T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> a) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(a), [out](std::exception_ptr e, T v) {
      if (!e) *out = std::move(v);
    });
    io.restart();
    io.poll();
    return out;
  }
  void advance(std::chrono::milliseconds d) {
    clock.advance(d, &io);
    io.restart();
    io.poll();
  }
};

TEST(GroupTasks, NoCandidateAndSingleFailure) {
  VirtualRun r;
  auto g = group_of({"a"});
  g->set_clock(r.clock);
  Script s(r.clock);
  s.plan["a"] = {'f', 0ms};
  auto res = r.start(g->run_task<int>(1, false, s.work()));  // IPv6: "a" serves IPv4 only
  ASSERT_TRUE(*res);
  EXPECT_EQ(std::get<GroupFailure>(**res).text(), "no proxy support route");
  auto res2 = r.start(g->run_task<int>(0, false, s.work()));
  ASSERT_TRUE(*res2);
  EXPECT_EQ(std::get<GroupFailure>(**res2).text(), "all client failed: [H2(H2(\"a\"))]");
  EXPECT_EQ(g->backoff(0).failures.load(), 1u);
}

TEST(GroupTasks, HedgesAfter250msAndTheWinnerCancelsTheRest) {
  VirtualRun r;
  auto g = group_of({"a", "b", "c", "d", "e", "f"});
  g->set_clock(r.clock);
  const auto order = *g->ranking();
  const auto hosts = g->clients();
  auto host = [&](std::size_t i) { return hosts[order[i]].host; };
  Script s(r.clock);
  s.plan[host(0)] = {'h', 0ms};
  s.plan[host(1)] = {'h', 0ms};
  s.plan[host(2)] = {'s', 40ms};
  s.plan[host(3)] = {'h', 0ms};
  s.plan[host(4)] = {'h', 0ms};
  s.plan[host(5)] = {'s', 0ms};
  const auto t0 = r.clock.now();
  auto res = r.start(g->run_task<int>(0, false, s.work()));
  // One attempt at first; nothing more before the delay has passed.
  EXPECT_EQ(s.started.size(), 1u);
  r.advance(249ms);
  EXPECT_EQ(s.started.size(), 1u);
  EXPECT_FALSE(*res);
  // At 250 ms the hedge of normal pressure starts up to four more at once
  // (the fan-out limit allows them).
  r.advance(1ms);
  ASSERT_EQ(s.started.size(), 5u);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(s.started.at(host(i)) - t0, 250ms) << i;
  EXPECT_EQ(s.started.count(host(5)), 0u);
  r.advance(39ms);
  EXPECT_FALSE(*res);
  r.advance(1ms);
  ASSERT_TRUE(*res);
  auto& ok = std::get<GroupSuccess<int>>(**res);
  EXPECT_EQ(ok.index, order[2]);
  // The winner cancelled the four others: no timer, waiter or attempt is left.
  r.io.restart();
  r.io.poll();
  EXPECT_EQ(s.cancelled, 4);
  EXPECT_EQ(r.clock.pending(), 0u);
  EXPECT_EQ(s.started.count(host(5)), 0u);
  EXPECT_EQ(g->backoff(order[2]).failures.load(), 0u);
  // Cancelled losers are not failures of their clients.
  for (int i : {0, 1, 3, 4}) EXPECT_EQ(g->backoff(order[i]).failures.load(), 0u) << i;
}

TEST(GroupTasks, AFailureStartsTheNextAtOnceAndCoolsDown) {
  VirtualRun r;
  auto g = group_of({"a", "b"});
  g->set_clock(r.clock);
  const auto order = *g->ranking();
  const auto hosts = g->clients();
  Script s(r.clock);
  s.plan[hosts[order[0]].host] = {'f', 0ms};
  s.plan[hosts[order[1]].host] = {'s', 0ms};
  auto res = r.start(g->run_task<int>(0, false, s.work()));
  // No time passed: the failure started the next attempt without the hedge delay.
  ASSERT_TRUE(*res);
  EXPECT_TRUE(std::holds_alternative<GroupSuccess<int>>(**res));
  EXPECT_EQ(g->backoff(order[0]).failures.load(), 1u);
  EXPECT_EQ(g->backoff(order[1]).failures.load(), 0u);
  // The failed client cools down for 2 s: it comes last until then.
  EXPECT_EQ(g->select_query_clients(0).back(), order[0]);
  r.advance(1999ms);
  EXPECT_EQ(g->select_query_clients(0).back(), order[0]);
  r.advance(1ms);
  EXPECT_EQ(g->select_query_clients(0).front(), order[0]);
}

TEST(GroupTasks, HoldOnOneSerialNotifiesTheObserverOfAnother) {
  VirtualRun r;
  std::vector<std::string> seen;
  auto g = group_of({"a", "b"}, {"A", "B"}, [&](const std::string& s) { seen.push_back(s); });
  g->set_clock(r.clock);
  g->optimize_client(rules::Text("A"), true);
  EXPECT_EQ(g->selected_serial(), "A");
  // Under the hold only A's client is a candidate.
  ASSERT_EQ(g->select_query_clients(0).size(), 1u);
  Script s(r.clock);
  s.plan["a"] = {'s', 0ms};
  s.plan["b"] = {'s', 0ms};
  auto res = r.start(g->run_task<int>(0, false, s.work()));
  ASSERT_TRUE(*res);
  EXPECT_EQ(std::get<GroupSuccess<int>>(**res).client.host, "a");
  EXPECT_TRUE(seen.empty());  // a success on the held serial itself notifies nobody
  // The automatic hold ends after five minutes: both clients are candidates again.
  r.advance(299999ms);
  EXPECT_EQ(g->select_query_clients(0).size(), 1u);
  r.advance(1ms);
  EXPECT_EQ(g->select_query_clients(0).size(), 2u);
  // A success through B's client while a hold on A is in force (it began after the task
  // chose its candidates): the selection stays A and the observer hears of B.
  s.plan["a"] = {'f', 0ms};
  s.plan["b"] = {'s', 100ms};
  auto through_b = r.start(g->run_task<int>(0, false, s.work()));
  g->optimize_client(rules::Text("A"), true);
  r.advance(100ms);
  ASSERT_TRUE(*through_b);
  ASSERT_TRUE(std::holds_alternative<GroupSuccess<int>>(**through_b));
  EXPECT_EQ(std::get<GroupSuccess<int>>(**through_b).client.host, "b");
  EXPECT_EQ(g->selected_serial(), "A");
  EXPECT_EQ(seen, (std::vector<std::string>{"B"}));
  g->optimize_client(rules::Text("A"), true);
  // Lifting the hold keeps the index; a success elsewhere moves it.
  g->optimize_client(std::nullopt, true);
  EXPECT_EQ(g->follow_client(g->serial_index_of(1)), g->serial_index_of(1));
  // An unknown serial without auto refuses service until lifted.
  g->optimize_client(rules::Text("Z"), false);
  EXPECT_TRUE(g->select_query_clients(0).empty());
  EXPECT_FALSE(g->selected_serial());
  EXPECT_TRUE(g->next_client());
  EXPECT_EQ(g->selection().index, 0u);
}

TEST(Backoff, DelaysAndCooldown) {
  BackoffState s;
  const auto t = Clock::now();
  for (int i = 0; i < 3; ++i) note_client_failure(s, t);
  EXPECT_FALSE(cooldown_passed(s, t + 9s));
  EXPECT_TRUE(cooldown_passed(s, t + 10s));
  EXPECT_TRUE(cooldown_passed(s, t + 10s));  // cleared, ready again; the count stays
  EXPECT_EQ(s.failures.load(), 3u);
  for (int i = 0; i < 3; ++i) note_client_failure(s, t);
  EXPECT_FALSE(cooldown_passed(s, t + 29s));
  EXPECT_TRUE(cooldown_passed(s, t + 30s));
  note_client_success(s);
  EXPECT_EQ(s.failures.load(), 0u);
}

TEST(Group, SerialsAreSortedAndShared) {
  auto g = group_of({"a", "b", "c"}, {"S2", "S1", "S2"});
  EXPECT_EQ(g->node_serials(), (std::vector<std::string>{"S1", "S2"}));
  // Two serials: the next one is taken, and after the last the first again.
  EXPECT_TRUE(g->next_client());
  EXPECT_EQ(g->selected_serial(), "S2");
  EXPECT_TRUE(g->next_client());
  EXPECT_EQ(g->selected_serial(), "S1");
  auto one = group_of({"a", "b"}, {"S", "S"});
  EXPECT_FALSE(one->next_client());
  EXPECT_EQ(one->selection().index, 0u);
}

// A background sweep ends with its group: a probe under way (to a node that takes the
// connection and never answers) is abandoned, and the sweep lets go of the clients.
TEST(GroupSweeps, ABackgroundSweepEndsWithItsGroup) {
  asio::thread_pool pool{2};
  asio::ip::tcp::acceptor silent(pool.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  std::atomic<bool> accepted{false};
  asio::ip::tcp::socket held(pool.get_executor());
  silent.async_accept(held, [&](std::error_code ec) { accepted = !ec; });
  std::weak_ptr<const ClientTransport> transport;
  std::shared_ptr<Group> g;
  {
    BuildContext ctx;
    ctx.token = "token";
    ctx.runtime = pool.get_executor();
    NodeListInput in;
    in.clients = {"127.0.0.1:" + std::to_string(silent.local_endpoint().port())};
    auto list = build_client_list(ctx, in);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->clients.size(), 1u);
    transport = list->clients[0].transport;
    g = Group::assemble(std::move(*list), 300s, [](const std::string&) {}, pool.get_executor());
  }
  g->schedule_probe_sweep();
  const auto wait_for = [](auto done, std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    while (!done() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return accepted.load(); }, 5000ms)) << "the sweep's probe never connected";
  g.reset();
  // The probe's own limits (3 s for TCP and TLS, 10 s in all) are not waited out.
  EXPECT_TRUE(wait_for([&] { return transport.expired(); }, 2000ms)) << "the sweep outlived its group";
  std::error_code ignored;
  held.close(ignored);
  silent.close(ignored);
  pool.join();
}

}  // namespace
}  // namespace corvel::proxy
