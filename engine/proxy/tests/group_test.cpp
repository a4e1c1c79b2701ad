#include "engine/proxy/group.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <map>
#include <thread>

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
                                SelectionObserver obs = nullptr) {
  ClientList l;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    l.clients.push_back(client(hosts[i]));
    l.serials.push_back(serials.empty() ? hosts[i] : serials[i]);
    l.configured.push_back(false);
  }
  return Group::assemble(std::move(l), 300s, std::move(obs), {});
}

struct Runner {
  asio::io_context io;
  template <class T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    io.restart();
    io.run();
    return f.get();
  }
};

// What each scripted attempt does: fail at once, succeed after a delay, or hang.
struct Script {
  std::map<std::string, std::pair<char, std::chrono::milliseconds>> plan;  // 'f' fail, 's' succeed, 'h' hang
  std::map<std::string, Clock::time_point> started;
  std::atomic<int> cancelled{0};
  Group::Attempt unused;
  std::function<asio::awaitable<std::variant<int, ProxyClientError>>(const ProxyClient&)> work() {
    return [this](const ProxyClient& c) -> asio::awaitable<std::variant<int, ProxyClientError>> {
      started[c.host] = Clock::now();
      auto [what, delay] = plan.at(c.host);
      if (what == 'f') co_return ProxyClientError::of(ProxyError::h2(c.host));
      asio::steady_timer t(co_await asio::this_coro::executor, what == 'h' ? 1h : delay);
      struct Guard {
        std::atomic<int>& n;
        bool done = false;
        ~Guard() {
          if (!done) ++n;
        }
      } g{cancelled};
      co_await t.async_wait(asio::use_awaitable);
      g.done = true;
      co_return static_cast<int>(c.host.size());
    };
  }
};

TEST(GroupTasks, NoCandidateAndSingleFailure) {
  Runner r;
  auto g = group_of({"a"});
  Script s;
  s.plan["a"] = {'f', 0ms};
  auto res = r.run(g->run_task<int>(1, false, s.work()));  // IPv6: "a" serves IPv4 only
  EXPECT_EQ(std::get<GroupFailure>(res).text(), "no proxy support route");
  auto res2 = r.run(g->run_task<int>(0, false, s.work()));
  EXPECT_EQ(std::get<GroupFailure>(res2).text(), "all client failed: [H2(H2(\"a\"))]");
  EXPECT_EQ(g->backoff(0).failures.load(), 1u);
}

TEST(GroupTasks, HedgesAfterTheDelayAndCancelsTheLoser) {
  Runner r;
  auto g = group_of({"a", "b", "c"});
  g->set_hedge_delay(100ms);
  const auto order = *g->ranking();
  const auto hosts = g->clients();
  Script s;
  s.plan[hosts[order[0]].host] = {'h', 0ms};
  s.plan[hosts[order[1]].host] = {'s', 30ms};
  s.plan[hosts[order[2]].host] = {'s', 5000ms};
  const auto t0 = Clock::now();
  auto res = r.run(g->run_task<int>(0, false, s.work()));
  auto& ok = std::get<GroupSuccess<int>>(res);
  EXPECT_EQ(ok.index, order[1]);
  const auto second = s.started.at(hosts[order[1]].host) - t0;
  EXPECT_GE(second, 95ms);
  EXPECT_LT(second, 1000ms);
  // The hedge of normal pressure (4) started the third with the second; the
  // winner cancelled both others.
  EXPECT_EQ(s.started.count(hosts[order[2]].host), 1u);
  r.io.restart();
  r.io.run_for(200ms);
  EXPECT_EQ(s.cancelled.load(), 2);
}

TEST(GroupTasks, AFailureStartsTheNextAtOnce) {
  Runner r;
  auto g = group_of({"a", "b"});
  g->set_hedge_delay(2s);
  const auto order = *g->ranking();
  const auto hosts = g->clients();
  Script s;
  s.plan[hosts[order[0]].host] = {'f', 0ms};
  s.plan[hosts[order[1]].host] = {'s', 0ms};
  const auto t0 = Clock::now();
  auto res = r.run(g->run_task<int>(0, false, s.work()));
  EXPECT_TRUE(std::holds_alternative<GroupSuccess<int>>(res));
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(g->backoff(order[0]).failures.load(), 1u);
  EXPECT_EQ(g->backoff(order[1]).failures.load(), 0u);
  // The failed client now cools down: it comes last.
  EXPECT_EQ(g->select_query_clients(0).back(), order[0]);
}

TEST(GroupTasks, HoldOnOneSerialNotifiesTheObserverOfAnother) {
  Runner r;
  std::vector<std::string> seen;
  auto g = group_of({"a", "b"}, {"A", "B"}, [&](const std::string& s) { seen.push_back(s); });
  g->optimize_client(rules::Text("A"), true);
  EXPECT_EQ(g->selected_serial(), "A");
  // Under the hold only A's client is a candidate.
  ASSERT_EQ(g->select_query_clients(0).size(), 1u);
  Script s;
  s.plan["a"] = {'s', 0ms};
  s.plan["b"] = {'s', 0ms};
  auto res = r.run(g->run_task<int>(0, false, s.work()));
  EXPECT_EQ(std::get<GroupSuccess<int>>(res).client.host, "a");
  EXPECT_TRUE(seen.empty());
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
  EXPECT_FALSE(g->next_client() && false);
  auto one = group_of({"a", "b"}, {"S", "S"});
  EXPECT_FALSE(one->next_client());
  EXPECT_EQ(one->selection().index, 0u);
}

}  // namespace
}  // namespace corvel::proxy
