// Test doubles of the engine parts the DNS side talks to, a loopback DNS
// stand-in, and helpers to run coroutines to completion.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "engine/dns/intake.hpp"
#include "engine/dns/pipeline.hpp"
#include "lib/dns/text.hpp"

namespace corvel::dns::testing {

// Runs the coroutine on `io` (and whatever else is queued there) until it ends.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  // The completion handler writes to these locals by reference. That works because the loop below
  // does not leave this frame until done is set.
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) result.emplace(std::move(v));
    done = true;
  });
  // An io_context that ran out of work in an earlier call stays stopped, and run_one would then
  // return 0 at once, so the loop would spin forever. The coroutine also needs pending work on io
  // until it ends, for the same reason.
  io.restart();
  while (!done) io.run_one();
  // On failure result stays empty, so the rethrow has to come before the dereference.
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// Same loop for coroutines without a value. Work still queued on io when the coroutine ends stays
// there for the next call.
inline void run(asio::io_context& io, asio::awaitable<void> a) {
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  io.restart();
  while (!done) io.run_one();
  if (error) std::rethrow_exception(error);
}

// Keeps the text of each log line its backend receives. The callback locks mu because lines may be
// logged from another thread than the one that counts them.
struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  explicit LogCapture(LogLevel max = LogLevel::Debug)
      : backend_(
            [this](LogLevel, std::string_view tg, std::string_view t) {
              if (std::getenv("DNS_TEST_LOG"))
                std::fprintf(stderr, "%.*s: %.*s\n", int(tg.size()), tg.data(), int(t.size()), t.data());
              std::lock_guard lk(mu);
              lines.emplace_back(t);
            },
            max) {}
  // rfind with position 0 matches only at the start of a line: "dns" counts "dns: x" but not "a
  // dns". An empty prefix counts every line.
  size_t count(std::string_view prefix) {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  // Declared last so that it is built after mu and lines and destroyed before them, as its
  // callback uses both.
  tavo::log::ScopedBackend backend_;
};

class FakeGroup : public ProxyGroup {
 public:
  std::function<ProxyDnsResult(const Bytes&)> answer;
  bool ipv6 = true;
  int calls = 0;
  // Counts the call even when no answer function is set; the result is then a default
  // ProxyDnsResult.
  asio::awaitable<ProxyDnsResult> remote_query_dns(Bytes query, uint16_t) override {
    ++calls;
    co_return answer ? answer(query) : ProxyDnsResult{};
  }
  bool group_supports_family(int family) const override { return family == 0 || ipv6; }
  std::vector<std::string> client_names() const override { return {"node-a", "node-b"}; }
};

class FakeRouter : public DnsRouter {
 public:
  std::map<std::string, DnsRoute> routes;
  std::shared_ptr<ProxyGroup> sanitizer;
  bool sanitize = false;
  int calls = 0;
  // The lookup is an exact string match, so keys in routes must be spelled just as the caller
  // passes the name. An unlisted name gets a default DnsRoute, and calls rises either way.
  asio::awaitable<DnsRoute> route_name(std::string name) override {
    ++calls;
    auto it = routes.find(name);
    co_return it == routes.end() ? DnsRoute{} : it->second;
  }
  std::shared_ptr<ProxyGroup> sanitize_group() override { return sanitizer; }
  bool needs_sanitize(const std::string&) override { return sanitize; }
  bool in_geoip_ranges(const asio::ip::address&) override { return false; }
};

class FakeEvents : public DnsEventSink {
 public:
  std::vector<std::string> visits;
  std::vector<DnsTraceRecord> traces;
  bool trace = false;
  bool dns_trace_active() override { return trace; }
  // Stores the record whatever trace says; heeding the flag is up to the caller.
  void publish_dns_trace(DnsTraceRecord r) override { traces.push_back(std::move(r)); }
  void report_app_visit(const std::string& app) override { visits.push_back(app); }
};

class FakeValidator : public AnswerValidator {
 public:
  bool accept = true;
  asio::awaitable<bool> validate_answer(std::string, asio::ip::address) override { co_return accept; }
};

// The results of from_text and encode are dereferenced unchecked, so name must be valid DNS text.
inline Bytes query_bytes(uint16_t id, const char* name, uint16_t type, uint16_t cls = dns::rclass::IN) {
  return *dns::encode(dns::make_query(id, *dns::Name::from_text(name), type, cls));
}

inline dns::Message parse_ok(const Bytes& b) {
  auto m = dns::parse(b);
  if (!m) throw std::runtime_error("unparsable: " + std::string(dns::to_text(m.error())));
  return std::move(*m);
}

// An answer to `query` with the given records.
inline Bytes answer_for(const Bytes& query, std::vector<dns::Record> answers, uint16_t rcode = 0) {
  auto q = parse_ok(query);
  dns::Message m;
  m.header.id = q.header.id;
  m.header.qr = m.header.rd = m.header.ra = true;
  m.header.rcode = static_cast<uint8_t>(rcode);
  m.questions = q.questions;
  m.answers = std::move(answers);
  return *dns::encode(m);
}

inline dns::Record a_record(const char* owner, const char* ip, uint32_t ttl) {
  return dns::Record{*dns::Name::from_text(owner), dns::rtype::A, dns::rclass::IN, ttl, *dns::parse_ipv4(ip)};
}

// A DNS server on loopback UDP and TCP (same port) answering through a handler.
// The handler gets the query and returns the datagrams to send back, in order;
// a datagram paired with `true` goes out from a different socket (a spoofer).
class LoopbackDns {
 public:
  using Handler = std::function<std::vector<std::pair<Bytes, bool>>(const Bytes&)>;
  // spoof_ shares the address but gets its own port from the system, so its datagrams differ from
  // the real server's in the source port.
  LoopbackDns(asio::io_context& io, asio::ip::address addr, Handler h)
      : udp_(io), spoof_(io, asio::ip::udp::endpoint(addr, 0)), tcp_(io), handler_(std::move(h)) {
    // TCP takes the UDP socket's port; another process may hold that TCP port already, so a
    // refused bind starts again from a new UDP port.
    for (int attempt = 0;; ++attempt) {
      udp_ = asio::ip::udp::socket(io, asio::ip::udp::endpoint(addr, 0));
      asio::error_code ec;
      tcp_ = asio::ip::tcp::acceptor(io);
      tcp_.open(addr.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
      if (!ec) tcp_.set_option(asio::socket_base::reuse_address(true), ec);
      // Each step runs only if the one before it succeeded, so ec holds the first failure when the
      // attempt is given up.
      if (!ec) tcp_.bind(asio::ip::tcp::endpoint(addr, udp_.local_endpoint().port()), ec);
      if (!ec) tcp_.listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) break;
      // attempt starts at 0, so the throw comes after the 21st failed try.
      if (attempt == 20) asio::detail::throw_error(ec, "LoopbackDns tcp bind");
    }
    // Both loops advance only while something runs io, such as run(). They don't hold run() up,
    // since it stops when its own coroutine ends.
    asio::co_spawn(io, serve_udp(), asio::detached);
    asio::co_spawn(io, serve_tcp(), asio::detached);
  }
  SocketAddr endpoint() const { return udp_.local_endpoint(); }
  int udp_queries = 0;
  int tcp_queries = 0;
  // When empty, TCP queries go to the UDP handler. Setting it lets a test send a truncated reply
  // over UDP and the full one over TCP.
  std::function<Bytes(const Bytes&)> tcp_handler;

 private:
  asio::awaitable<void> serve_udp() {
    std::array<uint8_t, 4096> buf;
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buf), from,
                                                      asio::experimental::as_tuple(asio::use_awaitable));
      // Destroying the object closes the socket, which completes the pending receive with an
      // error; the loop then ends without touching a member again.
      if (ec) co_return;
      ++udp_queries;
      // An empty list sends nothing, which leaves the client waiting. Each send is awaited before
      // the next, which keeps the handler's order.
      for (auto& [out, spoofed] : handler_(Bytes(buf.begin(), buf.begin() + n)))
        co_await (spoofed ? spoof_ : udp_)
            .async_send_to(asio::buffer(out), from, asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
  asio::awaitable<void> serve_tcp() {
    for (;;) {
      auto [ec, s] = co_await tcp_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++tcp_queries;
      std::array<uint8_t, 2> len;
      auto [e1, n1] =
          co_await asio::async_read(s, asio::buffer(len), asio::experimental::as_tuple(asio::use_awaitable));
      // Drops this connection, as s goes out of scope, and accepts the next one.
      if (e1) continue;
      // DNS over TCP puts a two-byte length, high byte first, before the message: bytes 1 and 44
      // give 256 + 44 = 300.
      Bytes q((size_t(len[0]) << 8) | len[1]);
      auto [e2, n2] =
          co_await asio::async_read(s, asio::buffer(q), asio::experimental::as_tuple(asio::use_awaitable));
      if (e2) continue;
      // Only the last datagram is used and its spoof flag is ignored. Without a tcp_handler, the
      // handler must therefore return at least one entry for a TCP query.
      Bytes a = tcp_handler ? tcp_handler(q) : handler_(q).back().first;
      std::array<uint8_t, 2> ol = {static_cast<uint8_t>(a.size() >> 8), static_cast<uint8_t>(a.size())};
      co_await asio::async_write(s, asio::buffer(ol), asio::experimental::as_tuple(asio::use_awaitable));
      co_await asio::async_write(s, asio::buffer(a), asio::experimental::as_tuple(asio::use_awaitable));
    }
  }
  asio::ip::udp::socket udp_;
  asio::ip::udp::socket spoof_;
  asio::ip::tcp::acceptor tcp_;
  Handler handler_;
};

// A heap budget that admits requests below its limit and counts refusals.
struct TestBudget : MemoryBudget {
  // The limit is exclusive: with 100, a request for 99 is granted and one for 100 is refused.
  size_t limit = SIZE_MAX;
  int refusals = 0;
  // Each request is judged alone, with no running total, so releasing a reservation changes
  // nothing for later ones.
  std::shared_ptr<void> reserve(size_t n) override { return n < limit ? std::make_shared<size_t>(n) : nullptr; }
  void count_refusal() override { ++refusals; }
};

// Wires the fakes into a real DnsContext. io is declared first and so destroyed last; a
// LoopbackDns built on it must be gone before the harness is.
struct Harness {
  asio::io_context io;
  ManualClock clock;
  std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>();
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  std::shared_ptr<FakeValidator> validator = std::make_shared<FakeValidator>();
  std::shared_ptr<TestBudget> budget = std::make_shared<TestBudget>();
  // No DNS over HTTPS unless a test gives its own client factory.
  std::shared_ptr<DnsEnv> env =
      std::make_shared<DnsEnv>(budget, [] { return std::shared_ptr<HttpClient>(); });
  std::shared_ptr<DnsState> state;
  DnsContext ctx;
  std::unique_ptr<tavo::log::ScopedBackend> trace_;
  Harness() {
    if (std::getenv("DNS_TEST_LOG"))
      trace_ =
          std::make_unique<tavo::log::ScopedBackend>([](LogLevel, std::string_view t, std::string_view l) {
            std::fprintf(stderr, "%.*s: %.*s\n", int(t.size()), t.data(), int(l.size()), l.data());
          });
    // env keeps a plain pointer to the clock member, so it must not be used after the harness is
    // destroyed.
    env->clock = &clock;
    env->upstream_timeout = std::chrono::milliseconds(1500);
    env->stream_idle_timeout = std::chrono::milliseconds(300);
    state = std::make_shared<DnsState>(clock, std::make_shared<FakeIpState>(clock),
                                       std::make_shared<DnsCache>(kDefaultDnsCacheCapacity, clock));
    ctx = new_dns_context(router, events, state, validator, env);
    // These setters take no context, so their values outlast a harness. Setting them here and in
    // the destructor keeps one test's change from reaching the next.
    set_dns_zero_rtt_mode(1);
    set_dns_https_cut(0);
  }
  ~Harness() {
    set_dns_zero_rtt_mode(1);
    set_dns_https_cut(0);
  }
  // Plain DNS upstreams on loopback (their ports are not 53, so they are set
  // directly rather than through the port mapping).
  void servers(std::vector<SocketAddr> s, RouteDnsSettings rules = {}) {
    auto built = dns_upstream_config(&rules, &s);
    auto cfg = std::make_shared<DnsConfig>();
    for (auto& a : built.servers)
      cfg->upstreams.push_back(DnsUpstream{DnsUpstream::Kind::Udp, a, "", nullptr});
    cfg->zone = std::move(built.zone);
    // Replaces the whole config, so upstreams from an earlier call are gone.
    ctx.config->store(cfg);
  }
  // Unlike servers(), installs the built config through install_dns_config, with default rules.
  void mapped_servers(std::vector<SocketAddr> s) {
    RouteDnsSettings rules;
    install_dns_config(ctx, dns_upstream_config(&rules, &s));
  }
  // Drives io until the reply is ready, so a LoopbackDns on the same io answers meanwhile. A
  // failed query comes back in the Result, while an exception is rethrown.
  Result<Bytes> query(const Bytes& q, bool client = true) {
    return run(io, handle_dns_query_bytes(q, ctx, client));
  }
  // Calls resolve_shared directly, without going through handle_dns_query_bytes first.
  Result<Bytes> shared(const Bytes& q) { return run(io, resolve_shared(ctx, q)); }
};

}  // namespace corvel::dns::testing
