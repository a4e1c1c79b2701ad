// Heap use of the route decision and of synthetic DNS answers as a running
// engine takes them, with the counting allocator linked as the tunnel
// executable links it: once a name's answers are cached, deciding a flow to a
// synthetic address or to a real address allocates nothing, and a synthetic
// answer for a name that has its address allocates only the answer (every
// flow and every DNS query passes here).
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <filesystem>

#include "engine/dns/dns.hpp"
#include "engine/dns/pipeline.hpp"
#include "engine/infra/memory/counting_alloc.hpp"
#include "engine/lifecycle/dns_wiring.hpp"
#include "engine/rules/bench/rule_set.hpp"
#include "engine/rules/tests/idle_rebuild_hooks.hpp"
#include "engine/rules/rebuild.hpp"
#include "engine/rules/route_decision.hpp"
#include "lib/dns/message.hpp"

namespace {

namespace r = corvel::rules;
namespace d = corvel::dns;
namespace lc = corvel::lifecycle;
namespace mem = corvel::infra::memory;

// Real names resolve at once to a fixed address (no network).
class FixedResolver final : public r::NameResolver {
 public:
  asio::awaitable<r::ResolveOutcome> resolve_name(std::string_view, std::uint16_t qtype) override {
    r::ResolveOutcome out;
    if (qtype == tavo::dns::rtype::AAAA)
      out.addrs.push_back(r::IpAddr::from_v6({0x24, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}));
    else
      out.addrs.push_back(r::IpAddr::v4(203, 0, 113, 7));
    co_return out;
  }
};

template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

class RouteHeap : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavo-route-heap-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    dns_ = lc::make_engine_dns(dir_.string(), lc::engine_dns_options([](std::string_view, std::string_view) {}));
    ctx_ = r::build_engine_context(dns_.fake_ips);
    dns_.pipeline->attach_routing(ctx_);
    ctx_->set_resolver(resolver_);
    r::bench::NoopBuilder builder;
    r::apply_rules(applied_, r::bench::rule_set(1000).config, "", false, builder, [](std::string_view) {}, std::nullopt);
    r::rebuild_cache(*ctx_, applied_, false, r::bench::idle_rebuild_hooks());
    d::set_dns_zero_rtt_mode(2);  // every A query of a client gets a synthetic answer
  }
  void TearDown() override {
    d::set_dns_zero_rtt_mode(1);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The synthetic address a client's A query for `name` gets.
  std::optional<r::IpAddr> synthetic(const std::string& name) {
    auto n = tavo::dns::Name::from_text(name + ".");
    if (!n) return std::nullopt;
    auto q = tavo::dns::encode(tavo::dns::make_query(++id_, *n, tavo::dns::rtype::A));
    if (!q) return std::nullopt;
    auto answer = run(io_, d::handle_dns_query_bytes(*q, dns_.pipeline->context(), true));
    if (!answer) return std::nullopt;
    auto m = tavo::dns::parse(*answer);
    if (!m || m->answers.empty()) return std::nullopt;
    const auto* a = std::get_if<tavo::dns::Ipv4>(&m->answers.front().data);
    if (!a) return std::nullopt;
    return r::IpAddr::v4(a->b[0], a->b[1], a->b[2], a->b[3]);
  }

  static d::Bytes query(std::uint16_t id, const std::string& name, std::uint16_t type) {
    auto n = tavo::dns::Name::from_text(name + ".");
    if (!n) return {};
    auto q = tavo::dns::encode(tavo::dns::make_query(id, *n, type));
    return q ? std::move(*q) : d::Bytes{};
  }

  // A client's query through the bytes entry point (where the plainest
  // queries may be answered without the message being built) or through the
  // message entry point (the whole pipeline).
  d::Result<d::Bytes> answer_bytes(const d::Bytes& q) {
    return run(io_, d::handle_dns_query_bytes(q, dns_.pipeline->context(), true));
  }
  d::Result<d::Bytes> answer_message(const d::Bytes& q) {
    auto m = tavo::dns::parse(q);
    if (!m) return d::DnsError{d::ErrorKind::InvalidData, "unparsable test query"};
    return run(io_, d::handle_dns_query(std::move(*m), std::make_shared<const d::Bytes>(q),
                                        dns_.pipeline->context(), true));
  }

  r::RouteDecision decide(const r::IpAddr& dest) {
    return run(io_, r::route_connection(ctx_, ctx_->routing_state.load(), std::nullopt, dest));
  }

  // Bytes the counting allocator saw allocated while every address of `dests`
  // was decided (and each decision dropped) `rounds` times.
  std::uint64_t heap_bytes_deciding(const std::vector<r::IpAddr>& dests, int rounds) {
    const auto state = ctx_->routing_state.load();
    std::uint64_t before = 0, after = 0;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          for (const auto& a : dests) (void)co_await r::route_connection(ctx_, state, std::nullopt, a);  // warm
          before = mem::heap_counters().first;
          for (int k = 0; k < rounds; ++k)
            for (const auto& a : dests) (void)co_await r::route_connection(ctx_, state, std::nullopt, a);
          after = mem::heap_counters().first;
        },
        asio::detached);
    io_.restart();
    io_.run();
    return after - before;
  }

  std::filesystem::path dir_;
  lc::EngineDns dns_;
  std::shared_ptr<r::EngineContext> ctx_;
  r::AppliedRulesCell applied_;
  std::shared_ptr<FixedResolver> resolver_ = std::make_shared<FixedResolver>();
  asio::io_context io_;
  std::uint16_t id_ = 0;
};

TEST_F(RouteHeap, WarmDecisionsAllocateNothing) {
  const auto& set = r::bench::rule_set(1000);
  std::vector<r::IpAddr> fakes;
  int at_node = 0, by_address = 0;
  for (std::size_t i = 0; i < set.names.size() && fakes.size() < 256; ++i) {
    auto a = synthetic(set.names[i]);
    if (!a) continue;
    fakes.push_back(*a);
    const auto dec = decide(*a);
    ASSERT_TRUE(dec.name_guard) << set.names[i];
    (dec.resolve_at_node ? at_node : by_address)++;
  }
  ASSERT_EQ(fakes.size(), 256u);
  // Both kinds of synthetic decision are among them: resolved at the node, and
  // routed by the (cached) address behind the name.
  EXPECT_GT(at_node, 0);
  EXPECT_GT(by_address, 0);
  const std::vector<r::IpAddr> real(set.addrs.begin(), set.addrs.begin() + std::min<std::size_t>(256, set.addrs.size()));
  ASSERT_FALSE(real.empty());

  struct Case {
    const char* what;
    const std::vector<r::IpAddr>& dests;
  };
  for (const Case& c : {Case{"synthetic addresses", fakes}, Case{"real addresses", real}}) {
    SCOPED_TRACE(c.what);
    constexpr int kRounds = 8;
    const auto bytes = heap_bytes_deciding(c.dests, kRounds);
    EXPECT_EQ(bytes, 0u) << static_cast<double>(bytes) / static_cast<double>(kRounds * c.dests.size())
                         << " bytes per decision";
  }
}

// A decision's hold keeps its synthetic address in use exactly as long as it
// (or a copy of it) lives.
TEST_F(RouteHeap, AHeldDecisionKeepsItsAddressInUse) {
  const auto& set = r::bench::rule_set(1000);
  std::optional<r::IpAddr> a;
  std::size_t i = 0;
  for (; i < set.names.size() && !a; ++i) a = synthetic(set.names[i]);
  ASSERT_TRUE(a);
  const auto entry = dns_.pipeline->state()->fake_ip->find_by_name(set.names[i - 1], tavo::dns::rtype::A);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->in_use.load(), 0u);
  {
    auto first = decide(*a);
    EXPECT_EQ(entry->in_use.load(), 1u);
    auto copy = first.name_guard;
    EXPECT_EQ(entry->in_use.load(), 2u);
    first = r::RouteDecision{};
    EXPECT_EQ(entry->in_use.load(), 1u);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->name.view(), entry->name);
  }
  EXPECT_EQ(entry->in_use.load(), 0u);
}

// The answer a plain query gets at once is the one the whole pipeline gives
// for it, byte for byte (errors by their text), with 0-RTT always on and only
// for proxy routes, for A and AAAA; queries of other forms are in the table
// too, so each path meets both kinds.
TEST_F(RouteHeap, ImmediateAnswersAreThePipelinesAnswers) {
  const auto& set = r::bench::rule_set(1000);
  std::vector<std::string> names(set.names.begin(), set.names.begin() + 48);
  names.push_back("UPPER." + set.names[1]);  // letters of both cases
  names.push_back("a_b-c.example");          // "_" and "-"
  names.push_back("resolver.arpa");          // resolver discovery: an empty answer
  names.push_back("x*y.example");            // a label the text form would not show as it is
  struct Mode {
    std::uint8_t mode;
    const char* what;
  };
  int compared = 0;
  for (const Mode m : {Mode{2, "0-RTT on"}, Mode{1, "0-RTT for proxy routes"}}) {
    d::set_dns_zero_rtt_mode(m.mode);
    for (const std::uint16_t type : {tavo::dns::rtype::A, tavo::dns::rtype::AAAA}) {
      for (const auto& name : names) {
        // With 0-RTT for proxy routes only, a name routed otherwise would go
        // to an upstream this engine does not have.
        const auto route = r::route_name_rules(*ctx_->routing_state.load(), name);
        const bool proxied = route && route->target.kind == r::RouteTarget::Kind::Proxy;
        if (m.mode == 1 && !proxied) continue;
        SCOPED_TRACE(std::string(m.what) + ", " + name + (type == tavo::dns::rtype::A ? " A" : " AAAA"));
        const auto q = query(++id_, name, type);
        ASSERT_FALSE(q.empty());
        (void)answer_message(q);  // the name's address, where it gets one
        const auto whole = answer_message(q);
        const auto quick = answer_bytes(q);
        ASSERT_EQ(quick.ok(), whole.ok()) << (whole.ok() ? quick.error().display() : whole.error().display());
        if (whole.ok())
          EXPECT_EQ(*quick, *whole);
        else
          EXPECT_EQ(quick.error().display(), whole.error().display());
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 2 * static_cast<int>(names.size()) + 20);
}

// A client's A or AAAA query of a name that already has its synthetic
// address allocates nothing but the answer's own buffer.
TEST_F(RouteHeap, WarmSyntheticAnswersAllocateOnlyTheAnswer) {
  const auto& set = r::bench::rule_set(1000);
  std::vector<d::Bytes> queries;
  for (std::size_t i = 0; i < set.names.size() && queries.size() < 256; ++i)
    for (const std::uint16_t type : {tavo::dns::rtype::A, tavo::dns::rtype::AAAA}) {
      auto q = query(++id_, set.names[i], type);
      auto a = answer_bytes(q);  // the name gets its address here
      ASSERT_TRUE(a.ok()) << set.names[i];
      ASSERT_GT(a->size(), q.size()) << set.names[i] << ": no synthetic answer";
      queries.push_back(std::move(q));
    }
  constexpr int kRounds = 8;
  std::vector<d::Bytes> work;  // copied before counting: the entry point takes its query
  for (int k = 0; k < kRounds; ++k) work.insert(work.end(), queries.begin(), queries.end());
  const auto ctx = dns_.pipeline->context();
  std::uint64_t before = 0, after = 0, answers = 0;
  std::size_t answered = 0;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        for (const auto& q : queries) (void)co_await d::handle_dns_query_bytes(q, ctx, true);  // warm
        before = mem::heap_counters().first;
        for (auto& q : work) {
          auto a = co_await d::handle_dns_query_bytes(std::move(q), ctx, true);
          if (!a.ok() || a->empty()) continue;
          answers += ::malloc_usable_size(a->data());
          ++answered;
        }
        after = mem::heap_counters().first;
      },
      asio::detached);
  io_.restart();
  io_.run();
  ASSERT_EQ(answered, work.size());
  const auto extra = static_cast<std::int64_t>(after - before) - static_cast<std::int64_t>(answers);
  EXPECT_EQ(extra, 0) << static_cast<double>(extra) / static_cast<double>(work.size())
                      << " bytes per answer besides the answer";
}

}  // namespace
