/*
 * Exercises query resolution from request bytes to reply bytes, along with the helpers that
 * classify, summarise and synthesise answers. A pipeline test builds a Harness, sets routes,
 * upstream servers or zones on it, and calls query(); the reply then comes from a local rule, a
 * synthetic address, the cache, a proxy group or a loopback server, and call counters show which
 * of them was asked. The second argument of query(), when false, asks for real records in place of
 * the client view. The zero-RTT mode is set through a free function, so changing it midway affects
 * the queries that follow.
 */
#include <gtest/gtest.h>

#include "engine/dns/tests/fakes.hpp"

using namespace corvel::dns;
using namespace corvel::dns::testing;
using namespace std::chrono_literals;
namespace rt = tavo::dns::rtype;

namespace {
// Skips records that are not IPv4 addresses, such as a leading CNAME, and gives an empty string
// when none is left, so a missing address shows up as a mismatch in EXPECT_EQ.
std::string first_a(const Bytes& b) {
  auto m = parse_ok(b);
  for (auto& r : m.answers)
    if (auto a = std::get_if<dns::Ipv4>(&r.data)) return dns::ipv4_text(*a);
  return "";
}
}  // namespace

TEST(DnsAnswers, DiscoveryQueries) {
  struct Case {
    const char* name;
    uint16_t type;
    bool ddr;
  } cases[] = {
      {"_dns.resolver.arpa", rt::SVCB, true},
      {"_DNS.example.net", rt::SVCB, true},
      {"resolver.arpa", rt::A, true},
      {"x.resolver.arpa.", rt::AAAA, true},
      {"resolver.arpa", rt::SVCB, false},
      {"_dns.resolver.arpa", rt::TXT, false},
      {"arpa", rt::A, false},
      {"xresolver.arpa", rt::A, false},
      {"x.RESOLVER.Arpa", rt::A, true},
      {"resolver.arpax", rt::AAAA, false},
      {".arpa", rt::A, false},
  };
  for (auto& c : cases) EXPECT_EQ(is_ddr_query(c.name, c.type), c.ddr) << c.name;
}

// The summary of an answer, case by case: addresses of the asked type, CNAME targets
// without their trailing dot, HTTPS hints of the asked family; any other record type
// makes the whole answer's byte list; nothing collected, or bytes that do not parse,
// give none.
TEST(DnsAnswers, AnswerSummaryTable) {
  const auto name = [](const char* t) { return *dns::Name::from_text(t); };
  const dns::Record cname{name("www.example."), rt::CNAME, dns::rclass::IN, 60, dns::NameData{name("edge.example.")}};
  const dns::Record aaaa{name("edge.example."), rt::AAAA, dns::rclass::IN, 60, *dns::parse_ipv6("2001:db8::7")};
  dns::SvcbData svcb;
  svcb.priority = 1;
  svcb.target = name(".");
  const auto v6hint = *dns::parse_ipv6("2001:db8::9");
  svcb.params = {{4, {192, 0, 2, 1, 192, 0, 2, 2}}, {6, std::vector<uint8_t>(v6hint.b.begin(), v6hint.b.end())}};
  const dns::Record https{name("www.example."), rt::HTTPS, dns::rclass::IN, 60, svcb};
  const dns::Record mx{name("www.example."), rt::MX, dns::rclass::IN, 60, dns::MxData{10, name("mail.example.")}};
  struct Case {
    const char* what;
    uint16_t qtype;
    std::vector<dns::Record> answers;
    std::optional<std::string> want;  // "bytes": the answer's byte list
  };
  const std::vector<Case> cases = {
      {"A records", rt::A, {a_record("www.example.", "192.0.2.10", 60), a_record("www.example.", "192.0.2.11", 60)},
       "192.0.2.10,192.0.2.11"},
      {"CNAME then AAAA", rt::AAAA, {cname, aaaa}, "edge.example,2001:db8::7"},
      {"AAAA asked, A answered", rt::AAAA, {a_record("www.example.", "192.0.2.10", 60)}, std::nullopt},
      {"HTTPS hints for A", rt::A, {https}, "192.0.2.1,192.0.2.2"},
      {"HTTPS hints for HTTPS", rt::HTTPS, {https}, "192.0.2.1,192.0.2.2,2001:db8::9"},
      {"another type", rt::A, {a_record("www.example.", "192.0.2.10", 60), mx}, "bytes"},
      {"no answers", rt::A, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = answer_for(query_bytes(5, "www.example", c.qtype), c.answers);
    // The byte list depends on the encoded message, so it is worked out here from the same bytes
    // and the table just marks the row. In that row the MX record also displaces the A record's
    // text.
    const auto want = c.want == std::optional<std::string>("bytes") ? byte_list_text(bytes.data(), bytes.size())
                                                                     : c.want;
    EXPECT_EQ(answer_summary(bytes), want);
  }
  EXPECT_FALSE(answer_summary(Bytes{1, 2, 3}));
}

TEST(DnsAnswers, QueryKeysAndChecks) {
  auto q = [](const char* n, uint16_t t, uint16_t c = 1) {
    return dns::Question{*dns::Name::from_text(n), t, c};
  };
  // Case, a trailing dot and the class drop out of the key, so this line and the next give the
  // same text. The root name leaves nothing before the colon, and a type without a name prints its
  // number.
  EXPECT_EQ(query_key(q("Example.COM.", rt::A)), "example.com:A");
  EXPECT_EQ(query_key(q("example.com", rt::A, 3)), "example.com:A");
  EXPECT_EQ(query_key(q(".", rt::NS)), ":NS");
  EXPECT_EQ(query_key(q("a.b", 65280)), "a.b:Unknown(65280)");
  auto qb = query_bytes(1, "x.com", rt::A);
  // An empty optional means the answer is usable. NXDOMAIN is a real answer about the name and
  // passes, whereas SERVFAIL, bytes too short for the 12-byte header and a transport error each
  // give a reason text.
  EXPECT_FALSE(check_response(Outcome(answer_for(qb, {}, dns::rcode::NXDOMAIN))));
  EXPECT_EQ(*check_response(Outcome(answer_for(qb, {}, dns::rcode::SERVFAIL))), "rcode ServFail");
  EXPECT_EQ(check_response(Outcome(Bytes{1, 2, 3, 4, 5, 6}))->rfind("unparsable response: ", 0), 0u);
  EXPECT_EQ(*check_response(Outcome(DnsError{ErrorKind::TimedOut, ""})), "timed out");
  EXPECT_EQ(parse_on_off_auto("auto"), 1);
  EXPECT_EQ(parse_on_off_auto("On"), 3);
}

// Synthetic A and AAAA replies are written straight into their buffer when
// no log line wants the message; the bytes are the encoder's, for any
// question: case kept, the root name, long names, other classes, EDNS asked.
TEST(DnsAnswers, DirectSyntheticRepliesMatchTheEncoder) {
  const dns::Ipv4 v4{{198, 18, 0, 7}};
  const dns::Ipv6 v6{{0x20, 0x02, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
  // Two labels are at the 63-byte limit. On the wire the name takes 64 + 64 + 61 + 4 + 1 = 194
  // bytes, within the 255 that DNS allows.
  const std::string long_name =
      std::string(63, 'a') + "." + std::string(63, 'B') + "." + std::string(60, 'c') + ".com";
  struct Case {
    std::string name;
    uint16_t type, cls;
    // have4 and have6 say which addresses are offered, independent of the asked type:
    // only6.example asks for A with just an IPv6 address at hand, and h.example asks for HTTPS, so
    // replies without a matching address are compared too.
    bool edns, have4, have6;
  } cases[] = {
      {"Example.COM", rt::A, 1, false, true, false},
      {"x.example.com", rt::AAAA, 1, false, false, true},
      {".", rt::A, 1, false, true, true},
      {long_name, rt::AAAA, 1, true, true, true},
      {"chaos.example", rt::A, 3, false, true, false},
      {"e.example", rt::A, 1, true, true, true},
      {"only6.example", rt::A, 1, false, false, true},
      {"h.example", rt::HTTPS, 1, false, true, true},
  };
  for (const auto& c : cases) {
    auto name = dns::Name::from_text(c.name == "." ? c.name : c.name + ".");
    ASSERT_TRUE(name) << c.name;
    auto q = dns::make_query(0x1234, *name, c.type, c.cls);
    q.header.rd = true;
    if (c.edns) q.edns = dns::Edns{};
    const auto bytes = dns::encode(q);
    ASSERT_TRUE(bytes);
    const auto req = parse_ok(*bytes);
    const std::optional<dns::Ipv4> a = c.have4 ? std::optional(v4) : std::nullopt;
    const std::optional<dns::Ipv6> aaaa = c.have6 ? std::optional(v6) : std::nullopt;
    // The backend decides which path fake_ip_response takes, as the arguments are the same in both
    // calls. One left installed would send the first call through the encoder too, and the
    // comparison would prove nothing.
    tavo::log::set_backend(nullptr);  // no line is written, so none is formed
    auto direct = fake_ip_response(req, dns::Message{}, a, aaaa);
    Result<Bytes> encoded = Bytes{};
    {
      LogCapture log(LogLevel::Info);  // the message is formed for its log line
      encoded = fake_ip_response(req, dns::Message{}, a, aaaa);
      EXPECT_EQ(log.count("fakeip response: "), 1u) << c.name;
    }
    ASSERT_TRUE(direct && encoded) << c.name;
    EXPECT_EQ(*direct, *encoded) << c.name;
  }
}

TEST(DnsConfigTest, UpstreamTextAndZone) {
  // Six lines go in and four come out: the word and the address with "@x" are dropped without
  // failing the rest. A missing port becomes 53, brackets set an IPv6 address off from its port,
  // and the carriage return is no obstacle.
  auto s = parse_pdns_text(
      "192.0.2.1\n2001:db8::1\r\n[2001:db8::3]:5353\nnot-an-address\n192.0.2.9@x\n192.0.2.7:853");
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(socket_addr_text(s[0]), "192.0.2.1:53");
  EXPECT_EQ(socket_addr_text(s[1]), "[2001:db8::1]:53");
  EXPECT_EQ(socket_addr_text(s[2]), "[2001:db8::3]:5353");
  EXPECT_EQ(socket_addr_text(s[3]), "192.0.2.7:853");
  // The port chooses the transport: 53, here by default, gives plain UDP, while 5353 and 443 give
  // a DNS-over-HTTPS URL that keeps the port.
  auto ups = build_upstreams(parse_pdns_text("192.0.2.1\n198.51.100.2:5353\n[2001:db8::3]:443"), nullptr);
  ASSERT_EQ(ups.size(), 3u);
  EXPECT_EQ(ups[0].kind, DnsUpstream::Kind::Udp);
  EXPECT_EQ(ups[1].url, "https://198.51.100.2:5353/dns-query");
  EXPECT_EQ(ups[2].url, "https://[2001:db8::3]:443/dns-query");
  EXPECT_TRUE(is_ipv6_upstream(ups[2]));

  LogCapture logs;
  std::vector<SocketAddr> sys = {SocketAddr(asio::ip::make_address("10.0.0.1"), 53)};
  EXPECT_TRUE(dns_upstream_config(nullptr, &sys).servers.empty());
  EXPECT_EQ(logs.count("dns upstream config: rules not applied yet"), 1u);
  RouteDnsSettings rules;
  rules.pdns = "192.0.2.1";
  rules.zone = {{"a.test", {{"a", {"192.0.2.4"}}}},
                {"b.test", {{"A", {"192.0.2.4", "x"}}, {"CNAME", {"c.test."}}}},
                {"b.test", {{"A", {"192.0.2.5"}}}}};
  auto cfg = dns_upstream_config(&rules, &sys);
  EXPECT_EQ(socket_addr_text(cfg.servers.at(0)), "10.0.0.1:53");
  // Record types in a zone match by exact case, so "a" contributes nothing, but the name itself
  // stays in the zone.
  EXPECT_TRUE(cfg.zone.at("a.test").empty());
  ASSERT_EQ(cfg.zone.at("b.test").size(), 1u);  // the later entry wins whole
}

TEST(DnsPipeline, LocalAnswersNeedNoRoute) {
  Harness h;
  LogCapture logs;
  // No question: same id, QR and RA set, RD clear, no question.
  dns::Message empty;
  empty.header.id = 77;
  empty.header.rd = true;
  auto r = h.query(*dns::encode(empty));
  ASSERT_TRUE(r);
  auto m = parse_ok(*r);
  EXPECT_EQ(m.header.id, 77);
  EXPECT_TRUE(m.header.qr && m.header.ra && !m.header.rd);
  EXPECT_TRUE(m.questions.empty());
  EXPECT_EQ(logs.count("dns resolver received empty query"), 1u);
  // ANY and discovery: question, no records, no route lookup.
  for (auto q :
       {query_bytes(5, "anything.example", rt::ANY), query_bytes(6, "_dns.resolver.arpa", rt::SVCB)}) {
    auto a = parse_ok(*h.query(q));
    EXPECT_EQ(a.questions.size(), 1u);
    EXPECT_TRUE(a.answers.empty());
    EXPECT_EQ(a.header.rcode, 0);
  }
  EXPECT_EQ(h.router->calls, 0);
  // HTTPS cut applies to client queries only.
  set_dns_https_cut(1);
  auto cut = parse_ok(*h.query(query_bytes(7, "svc.example", rt::HTTPS)));
  EXPECT_TRUE(cut.answers.empty());
  EXPECT_EQ(h.router->calls, 0);
  // The router count moving from 0 to 1 shows that this query got past the cut before it failed
  // for lack of a server.
  auto not_cut = h.query(query_bytes(8, "svc.example", rt::HTTPS), false);  // no upstream: fails later
  EXPECT_EQ(h.router->calls, 1);
  EXPECT_FALSE(not_cut);
}

TEST(DnsPipeline, ZeroRttAnswersWithSyntheticAddresses) {
  Harness h;
  auto group = std::make_shared<FakeGroup>();
  h.router->routes["proxied.example"] = DnsRoute{RouteKind::Proxy, group, std::string("App")};
  auto r = h.query(query_bytes(9, "proxied.example", rt::A));
  ASSERT_TRUE(r) << r.error().display();
  auto m = parse_ok(*r);
  ASSERT_EQ(m.answers.size(), 1u);
  // The first free index of a new pool is 1, which maps to 198.18.0.1. The group is not contacted,
  // so this address is handed out before anyone knows whether the name exists.
  EXPECT_EQ(first_a(*r), "198.18.0.1");
  EXPECT_EQ(m.answers[0].ttl, 1u);
  EXPECT_EQ(m.header.id, 9);
  EXPECT_EQ(group->calls, 0);
  EXPECT_EQ(h.events->visits, std::vector<std::string>{"App"});
  h.query(query_bytes(10, "proxied.example", rt::A));
  EXPECT_EQ(h.events->visits.size(), 1u);  // reported once
  // A flow to the address finds the name.
  auto use = h.state->fake_ip->use_fake_ip(*dns::parse_ipv4("198.18.0.1"));
  ASSERT_TRUE(use);
  EXPECT_EQ(use->first->name, "proxied.example");

  // AAAA through a group without IPv6: empty answer, nothing allocated.
  group->ipv6 = false;
  auto aaaa = parse_ok(*h.query(query_bytes(11, "proxied.example", rt::AAAA)));
  EXPECT_TRUE(aaaa.answers.empty());
  // The IPv6 pool still stands at its starting index, 1, so the refused family used up no address.
  EXPECT_EQ(h.state->fake_ip->snapshot_pools().second.next, 1u);

  // Mode on with an abort route fails; mode off sends proxied names upstream.
  h.router->routes["blocked.example"] = DnsRoute{RouteKind::Abort, nullptr, std::nullopt};
  set_dns_zero_rtt_mode(2);
  auto ab = h.query(query_bytes(12, "blocked.example", rt::A));
  ASSERT_FALSE(ab);
  EXPECT_EQ(ab.error().text, "router abort for blocked.example in 0-RTT");
  set_dns_zero_rtt_mode(0);
  group->answer = [](const Bytes& q) {
    return ProxyDnsResult{answer_for(q, {a_record("proxied.example.", "203.0.113.9", 30)}), {}};
  };
  auto via = h.query(query_bytes(13, "proxied.example", rt::A));
  EXPECT_EQ(group->calls, 1);
  EXPECT_EQ(first_a(*via), "198.18.0.1");  // the recorded synthetic address replaces the real one
  auto real = h.query(query_bytes(14, "proxied.example", rt::A), false);  // cached now, real records
  EXPECT_EQ(first_a(*real), "203.0.113.9");
}

TEST(DnsPipeline, ProxyOutcomes) {
  Harness h;
  LogCapture logs;
  set_dns_zero_rtt_mode(0);
  auto group = std::make_shared<FakeGroup>();
  h.router->routes["p.example"] = DnsRoute{RouteKind::Proxy, group, std::nullopt};
  // REFUSED from a node becomes an error of its own kind, not a reply passed on. The three cases
  // can share a name because neither of the first two leaves a record in the cache, so the group
  // is asked again.
  group->answer = [](const Bytes& q) { return ProxyDnsResult{answer_for(q, {}, dns::rcode::REFUSED), {}}; };
  auto refused = h.query(query_bytes(1, "p.example", rt::A), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::PermissionDenied);
  EXPECT_EQ(logs.count("proxy dns response refused by node"), 1u);
  // Zero bytes and undecodable bytes are told apart: an empty body turns the request into the
  // reply, with QR and RA set and RD kept, and the three bytes further down are a decode error.
  group->answer = [](const Bytes&) { return ProxyDnsResult{Bytes{}, {}}; };
  auto empty = h.query(query_bytes(2, "p.example", rt::A), false);
  ASSERT_TRUE(empty);
  auto m = parse_ok(*empty);
  EXPECT_TRUE(m.header.qr && m.header.ra && m.header.rd);  // the request itself as reply
  group->answer = [](const Bytes&) { return ProxyDnsResult{Bytes{1, 2, 3}, {}}; };
  auto bad = h.query(query_bytes(3, "p.example", rt::A), false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.rfind("proxy dns response decode error: ", 0), 0u);
}

// Each upstream resolution is reported with the summary of its answer and, through a
// proxy node, the client that answered; a failure carries no summary.
TEST(DnsPipeline, EventReportsCarryTheSummaryAndTheClientUsed) {
  Harness h;
  set_dns_zero_rtt_mode(0);
  h.events->trace = true;
  auto group = std::make_shared<FakeGroup>();
  h.router->routes["p.example"] = DnsRoute{RouteKind::Proxy, group, std::nullopt};
  group->answer = [](const Bytes& q) {
    auto r = ProxyDnsResult{answer_for(q, {a_record("p.example.", "203.0.113.9", 30),
                                           a_record("p.example.", "203.0.113.10", 30)}),
                            {}};
    r.client = "node-b";
    return r;
  };
  ASSERT_TRUE(h.query(query_bytes(1, "p.example", rt::A), false));
  group->answer = [](const Bytes&) { return ProxyDnsResult{std::nullopt, std::string("node down")}; };
  // AAAA is cached apart from the A answer above, so this query does reach the failing group.
  EXPECT_FALSE(h.query(query_bytes(2, "p.example", rt::AAAA), false));
  ASSERT_EQ(h.events->traces.size(), 2u);
  const auto& ok = h.events->traces[0];
  EXPECT_EQ(ok.name, "p.example");
  EXPECT_EQ(ok.record_type, rt::A);
  EXPECT_EQ(ok.answer_summary, std::optional<std::string>("203.0.113.9,203.0.113.10"));
  EXPECT_EQ(ok.client, std::optional<std::string>("node-b"));
  const auto& failed = h.events->traces[1];
  EXPECT_EQ(failed.record_type, rt::AAAA);
  EXPECT_FALSE(failed.answer_summary);
  EXPECT_FALSE(failed.client);
}

TEST(DnsPipeline, DirectUpstreamCachingAndStaleAnswers) {
  Harness h;
  set_dns_zero_rtt_mode(0);
  uint32_t ttl = 30;
  bool fail = false;
  // The handler reads ttl and fail by reference, so later assignments change what the server
  // sends. Each returned pair is a reply and a flag; false sends it from the server's own address.
  LoopbackDns server(h.io, asio::ip::make_address("127.0.0.1"), [&](const Bytes& q) {
    std::vector<std::pair<Bytes, bool>> out;
    if (fail)
      out.push_back({answer_for(q, {}, dns::rcode::SERVFAIL), false});
    else
      out.push_back({answer_for(q, {a_record("d.example.", "192.0.2.10", ttl)}), false});
    return out;
  });
  h.servers({server.endpoint()});
  auto r = h.query(query_bytes(21, "d.example", rt::A));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(first_a(*r), "198.18.0.1");  // synthetic for a tunnel client
  EXPECT_EQ(server.udp_queries, 1);
  auto key = CacheKey{*dns::Name::from_text("d.example."), rt::A, 1};
  auto cached = h.state->dns_cache.load()->lookup(key);
  ASSERT_TRUE(cached);
  // The record's TTL of 30 is raised to the 600-second floor.
  EXPECT_EQ(cached->expiry - h.clock.now(), std::chrono::steady_clock::duration(600s));  // at least 600 s
  // Fresh cache answers without upstream traffic.
  EXPECT_EQ(first_a(*h.query(query_bytes(22, "d.example", rt::A), false)), "192.0.2.10");
  EXPECT_EQ(server.udp_queries, 1);
  // Expired and the upstream fails: the stale records, kept 30 s more.
  h.clock.advance(601s);
  fail = true;
  LogCapture logs;
  auto stale = h.query(query_bytes(23, "d.example", rt::A), false);
  ASSERT_TRUE(stale);
  EXPECT_EQ(first_a(*stale), "192.0.2.10");
  EXPECT_EQ(logs.count("resolve d.example/A upstream failed (rcode ServFail), serving stale cache"), 1u);
  h.clock.advance(20s);
  EXPECT_EQ(first_a(*h.query(query_bytes(24, "d.example", rt::A), false)), "192.0.2.10");
  // One query filled the cache and one failed. The last lookup, 20 seconds later, falls within the
  // 30-second extension and is served without a third.
  EXPECT_EQ(server.udp_queries, 2);
  // Without a stale entry the unusable answer fails the query (its client gets SERVFAIL).
  auto sf = h.query(query_bytes(25, "other.example", rt::A), false);
  ASSERT_FALSE(sf);
  EXPECT_EQ(sf.error().text, "rcode ServFail");
  // A long TTL is kept as given.
  fail = false;
  // Above the floor, so the expiry follows the TTL: 3600 and not 600.
  ttl = 3600;
  h.query(query_bytes(26, "long.example", rt::A), false);
  auto lk = h.state->dns_cache.load()->lookup(CacheKey{*dns::Name::from_text("long.example."), rt::A, 1});
  EXPECT_EQ(lk->expiry - h.clock.now(), std::chrono::steady_clock::duration(3600s));
}

TEST(DnsPipeline, NxdomainPassesAndClearsCache) {
  Harness h;
  LoopbackDns server(h.io, asio::ip::make_address("127.0.0.1"), [&](const Bytes& q) {
    return std::vector<std::pair<Bytes, bool>>{{answer_for(q, {}, dns::rcode::NXDOMAIN), false}};
  });
  h.servers({server.endpoint()});
  auto key = CacheKey{*dns::Name::from_text("gone.example."), rt::A, 1};
  // Inserted one second past its expiry, so it cannot answer as fresh and the server is asked. It
  // could serve as a stale answer if the upstream failed; NXDOMAIN is a valid answer, so it is
  // passed on and the entry is dropped.
  h.state->dns_cache.load()->insert(key, {a_record("gone.example.", "192.0.2.1", 5)}, h.clock.now() - 1s);
  auto q = query_bytes(31, "gone.example", rt::A);
  auto r = h.query(q, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(parse_ok(*r).header.rcode, dns::rcode::NXDOMAIN);
  EXPECT_FALSE(h.state->dns_cache.load()->lookup(key));
}

TEST(DnsPipeline, UdpUpstreamAcceptsOnlyTheServersMatchingReply) {
  Harness h;
  LoopbackDns server(h.io, asio::ip::make_address("127.0.0.1"), [&](const Bytes& q) {
    auto qm = parse_ok(q);
    std::vector<std::pair<Bytes, bool>> out;
    // The replies are queued in this order, with the one good reply last. Taking any of the first
    // three would put a 6.6.6.x address in the result, so the resolver has to discard a bad reply
    // and keep listening rather than fail.
    out.push_back({answer_for(q, {a_record("s.example.", "6.6.6.6", 60)}), true});  // right id, other source
    auto wrong_id = answer_for(q, {a_record("s.example.", "6.6.6.7", 60)});
    wrong_id[0] ^= 0xFF;
    out.push_back({wrong_id, false});
    dns::Message other = parse_ok(answer_for(query_bytes(qm.header.id, "evil.example", rt::A),
                                             {a_record("evil.example.", "6.6.6.8", 60)}));
    out.push_back({*dns::encode(other), false});  // right id, other question
    out.push_back({answer_for(q, {a_record("s.example.", "192.0.2.55", 60)}), false});
    return out;
  });
  h.servers({server.endpoint()});
  auto r = h.query(query_bytes(41, "s.example", rt::A), false);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(first_a(*r), "192.0.2.55");
}

TEST(DnsPipeline, UdpUpstreamFallsBackToTcpAndWorksOverIpv6) {
  Harness h;
  std::vector<dns::Record> many;
  // Even with compressed names a record takes 16 bytes (2 name, 10 fixed, 4 address), so 120 of
  // them come to 1920 bytes before header and question.
  for (int i = 0; i < 120; ++i) many.push_back(a_record("big.example.", "192.0.2.1", 60));
  asio::ip::address v6 = asio::ip::make_address("::1");
  // Created inside the try because binding to ::1 throws on a host without IPv6 loopback; the
  // pointer lets the server outlive that block.
  std::unique_ptr<LoopbackDns> server;
  try {
    server = std::make_unique<LoopbackDns>(h.io, v6, [&](const Bytes& q) {
      return std::vector<std::pair<Bytes, bool>>{{answer_for(q, many), false}};
    });
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  h.servers({server->endpoint()});
  auto r = h.query(query_bytes(51, "big.example", rt::A), false);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(parse_ok(*r).answers.size(), 120u);  // more than 1500 bytes: came over TCP
  EXPECT_EQ(server->tcp_queries, 1);
}

// Without a candidate server an AAAA question gets its own request back as an
// empty NOERROR answer, without asking anyone (an IPv4 server stays unasked);
// an A question with no server at all fails host-unreachable.
TEST(DnsPipeline, NoCandidateUpstream) {
  struct Case {
    const char* name;
    bool ipv4_server;
    uint16_t type;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"AAAA, IPv4 servers only", true, rt::AAAA, true},
      {"AAAA, no servers", false, rt::AAAA, true},
      {"A, no servers", false, rt::A, false},
  };
  uint16_t id = 61;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness per case keeps a cached answer or server list from leaking into the next,
    // since the cases ask for the same name.
    Harness h;
    // Runs in all three cases, configured or not, so that its counters can show it was not asked.
    LoopbackDns server(h.io, asio::ip::make_address("127.0.0.1"), [](const Bytes& q) {
      return std::vector<std::pair<Bytes, bool>>{{answer_for(q, {a_record("x.example.", "192.0.2.1", 30)}), false}};
    });
    h.servers(c.ipv4_server ? std::vector<SocketAddr>{server.endpoint()} : std::vector<SocketAddr>{});
    const uint16_t qid = id++;
    auto r = h.query(query_bytes(qid, "x.example", c.type), false);
    EXPECT_EQ(server.udp_queries + server.tcp_queries, 0);
    if (!c.answered) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::HostUnreachable);
      EXPECT_NE(r.error().display().find("no dns server"), std::string::npos) << r.error().display();
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    auto m = parse_ok(*r);
    EXPECT_TRUE(m.header.qr);
    EXPECT_EQ(m.header.id, qid);
    EXPECT_EQ(m.header.rcode, dns::rcode::NOERROR);
    EXPECT_TRUE(m.answers.empty());
    ASSERT_EQ(m.questions.size(), 1u);
    EXPECT_EQ(m.questions[0].type, rt::AAAA);
  }
}

TEST(DnsPipeline, UpstreamDeadline) {
  Harness h;
  // Kept short because the wait passes in real time, with no step of the harness clock; the server
  // takes the query and returns no reply.
  h.env->upstream_timeout = 200ms;
  LoopbackDns silent(h.io, asio::ip::make_address("127.0.0.1"),
                     [](const Bytes&) { return std::vector<std::pair<Bytes, bool>>{}; });
  h.servers({silent.endpoint()});
  auto r = h.query(query_bytes(71, "slow.example", rt::A), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
}

TEST(DnsPipeline, SelfHostZoneWithCnameChase) {
  Harness h;
  LoopbackDns server(h.io, asio::ip::make_address("127.0.0.1"), [&](const Bytes& q) {
    auto name = parse_ok(q).questions[0].name.to_text();
    return std::vector<std::pair<Bytes, bool>>{
        {answer_for(q, {a_record(name.c_str(), "192.0.2.77", 60)}), false}};
  });
  RouteDnsSettings rules;
  rules.zone = {
      {"*.zone.test", {{"A", {"192.0.2.4"}}, {"AAAA", {"2001:db8::4"}}, {"CNAME", {"alias.zone.test."}}}},
      {"ext.test", {{"CNAME", {"outside.example."}}}},
      {"loop1.test", {{"CNAME", {"loop2.test."}}}},
      {"loop2.test", {{"CNAME", {"loop1.test."}}}}};
  h.servers({server.endpoint()}, rules);
  auto r = parse_ok(*h.query(query_bytes(81, "a.b.zone.test", rt::A), false));
  // A and the CNAME of the wildcard hit; the CNAME target hits the wildcard too.
  ASSERT_GE(r.answers.size(), 2u);
  // Zone records go out with a TTL of 60 and under the name that was asked, not the wildcard. The
  // wildcard also reaches more than one label deep: a.b lies two below zone.test.
  EXPECT_EQ(r.answers[0].ttl, 60u);
  EXPECT_EQ(r.answers[0].name.to_text(), "a.b.zone.test.");
  // A CNAME leaving the zone is resolved through the pipeline.
  auto ext = parse_ok(*h.query(query_bytes(82, "ext.test", rt::A), false));
  ASSERT_EQ(ext.answers.size(), 2u);
  EXPECT_EQ(ext.answers[0].type, rt::CNAME);
  EXPECT_EQ(dns::ipv4_text(std::get<dns::Ipv4>(ext.answers[1].data)), "192.0.2.77");
  // A cycle ends.
  auto loop = h.query(query_bytes(83, "loop1.test", rt::A), false);
  ASSERT_TRUE(loop);
  // loop1 points to loop2 and loop2 back to loop1: both CNAMEs appear once, and the chase stops at
  // the name already visited.
  EXPECT_EQ(parse_ok(*loop).answers.size(), 2u);
  // The domain of a wildcard itself is not covered.
  h.query(query_bytes(84, "zone.test", rt::A), false);
  // Two upstream queries in total: outside.example for the CNAME and zone.test itself. The
  // wildcard and the loop cost none.
  EXPECT_EQ(server.udp_queries, 2);
}

TEST(DnsPipeline, SanitisesDirectAnswersThatFailValidation) {
  Harness h;
  LogCapture logs;
  LoopbackDns server(h.io, asio::ip::make_address("127.0.0.1"), [&](const Bytes& q) {
    return std::vector<std::pair<Bytes, bool>>{
        {answer_for(q, {a_record("v.example.", "203.0.113.1", 60)}), false}};
  });
  h.servers({server.endpoint()});
  auto clean = std::make_shared<FakeGroup>();
  clean->answer = [](const Bytes& q) {
    return ProxyDnsResult{answer_for(q, {a_record("v.example.", "192.0.2.200", 60)}), {}};
  };
  h.router->sanitize = true;
  h.router->sanitizer = clean;
  h.validator->accept = false;
  auto r = h.query(query_bytes(91, "v.example", rt::A), false);
  EXPECT_EQ(first_a(*r), "192.0.2.200");
  EXPECT_EQ(logs.count("starting sanitize answers for v.example, ip: 203.0.113.1"), 1u);
  EXPECT_EQ(logs.count("sanitize answer from stream for v.example"), 1u);
}

TEST(DnsPipeline, DohRequestsAlternateClients) {
  struct Client : HttpClient {
    int id;
    std::vector<std::string>* seen;
    asio::awaitable<std::variant<HttpResponse, HttpError>> post(
        std::string url, std::vector<std::pair<std::string, std::string>> headers, Bytes body) override {
      seen->push_back(std::to_string(id) + " " + url + " " + headers[0].first + "=" + headers[0].second +
                      " " + headers[1].first + "=" + headers[1].second);
      // The status is 500 and yet the query is expected to succeed, so the reply is judged by its
      // DNS body.
      co_return HttpResponse{500, answer_for(body, {a_record("h.example.", "192.0.2.3", 60)})};
    }
  };
  Harness h;
  std::vector<std::string> seen;
  int next = 0;
  h.env->http_factory = [&]() {
    auto c = std::make_shared<Client>();
    c->id = next++;
    c->seen = &seen;
    return c;
  };
  h.mapped_servers({SocketAddr(asio::ip::make_address("192.0.2.1"), 443)});
  EXPECT_EQ(first_a(*h.query(query_bytes(1, "h.example", rt::A), false)), "192.0.2.3");
  // A different name, so that the cache filled by the first query cannot answer and a second
  // request goes out.
  h.query(query_bytes(2, "h2.example", rt::A), false);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0],
            "0 https://192.0.2.1:443/dns-query content-type=application/dns-message "
            "accept=application/dns-message");
  EXPECT_EQ(seen[1].substr(0, 2), "1 ");
}
