// Upstream exchanges: plain DNS over UDP (TCP when the reply does not parse or
// is truncated), DNS over HTTPS, and the resolution of a query by its route.
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <mutex>

#include "engine/dns/pipeline.hpp"
#include "engine/infra/base/socket_hook.hpp"
#include "lib/async/select.hpp"
#include "lib/dns/text.hpp"

namespace corvel::dns {

namespace {

// Makes each operation return its error code as the first tuple element instead of throwing, which
// is why every await below is unpacked and checked.
constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// Only HostUnreachable and NetworkUnreachable make resolve_upstream try the next server, so
// mapping another code to them would change the failover as well as the reported error.
ErrorKind kind_of(const std::error_code& ec) {
  if (ec == asio::error::host_unreachable) return ErrorKind::HostUnreachable;
  if (ec == asio::error::network_unreachable) return ErrorKind::NetworkUnreachable;
  if (ec == asio::error::timed_out) return ErrorKind::TimedOut;
  if (ec == asio::error::access_denied || ec == asio::error::no_permission)
    return ErrorKind::PermissionDenied;
  if (ec == asio::error::eof) return ErrorKind::UnexpectedEof;
  return ErrorKind::Other;
}

DnsError io_error(const std::error_code& ec) {
  return DnsError{kind_of(ec), ec.message()};
}

// Whether a datagram answers our query: same id and, when it parses, the same question.
bool matches_query(const dns::Message& query, const uint8_t* p, size_t n,
                   std::optional<dns::Message>& parsed) {
  // The id is the first two bytes, high byte first: 0x12 0x34 reads as 0x1234. Anything shorter
  // than two bytes cannot be matched.
  if (n < 2 || ((uint16_t(p[0]) << 8) | p[1]) != query.header.id) return false;
  auto m = dns::parse({p, n});
  // Returning true with `parsed` left empty is the caller's signal that the id fits but the
  // content is unusable.
  if (!m) return true;  // unparsable (cut) replies go to TCP
  if (query.questions.size() != m->questions.size()) return false;
  for (size_t i = 0; i < query.questions.size(); ++i) {
    const auto& a = query.questions[i];
    const auto& b = m->questions[i];
    // Names compare without regard to case, as DNS names do, so a server that changes the letter
    // case in the echoed question still matches.
    if (a.type != b.type || a.cls != b.cls || !a.name.equals_ignore_case(b.name)) return false;
  }
  parsed = std::move(*m);
  return true;
}

// One exchange on a fresh connection, each message preceded by its length in two bytes. An error
// at any step ends it and is returned as a DnsError.
asio::awaitable<Outcome> query_tcp(const SocketAddr& addr, std::shared_ptr<const Bytes> query) {
  auto ex = co_await asio::this_coro::executor;
  // Must come before the length prefix is built, since the casts there would silently drop the
  // higher bits of a larger size.
  if (query->size() > 0xFFFF) co_return DnsError{ErrorKind::InvalidData, "query longer than 65535 bytes"};
  const asio::ip::tcp::endpoint ep(addr.address(), addr.port());
  asio::ip::tcp::socket sock(ex);
  std::error_code oec;
  sock.open(ep.protocol(), oec);
  if (oec) co_return io_error(oec);
  corvel::infra::prepare_socket(sock.native_handle(), ep.protocol().family());
  auto [cec] = co_await sock.async_connect(ep, use_nothrow);
  if (cec) co_return io_error(cec);
  // High byte first: a 300-byte query is announced as 0x01 0x2C.
  std::array<uint8_t, 2> len = {static_cast<uint8_t>(query->size() >> 8),
                                static_cast<uint8_t>(query->size())};
  // Prefix and query go out in a single gathered write, so the total checked below is the query
  // size plus 2. Both buffers must outlive the write, which the coroutine frame and the shared
  // pointer ensure.
  std::array<asio::const_buffer, 2> out = {asio::buffer(len), asio::buffer(*query)};
  auto [wec, wn] = co_await asio::async_write(sock, out, use_nothrow);
  if (wec) co_return io_error(wec);
  if (wn != query->size() + 2) co_return DnsError{ErrorKind::WriteZero, ""};
  std::array<uint8_t, 2> rlen{};
  auto [rec, rn] = co_await asio::async_read(sock, asio::buffer(rlen), use_nothrow);
  if (rec) co_return io_error(rec);
  // The size comes from the two prefix bytes, so the allocation cannot exceed 65535 bytes.
  Bytes reply((size_t(rlen[0]) << 8) | rlen[1]);
  auto [bec, bn] = co_await asio::async_read(sock, asio::buffer(reply), use_nothrow);
  if (bec) co_return io_error(bec);
  co_return reply;
}

asio::awaitable<Outcome> query_udp(const SocketAddr& addr, std::shared_ptr<const Bytes> query) {
  auto ex = co_await asio::this_coro::executor;
  // The query is parsed up front because replies are matched against its id and questions; one
  // that does not parse is rejected before a socket is opened.
  auto q = dns::parse(*query);
  if (!q) co_return DnsError{ErrorKind::InvalidData, std::string(dns::to_text(q.error()))};
  // The socket takes the upstream's own family, so IPv6 servers are reachable.
  asio::ip::udp::socket sock(ex);
  std::error_code ec;
  sock.open(addr.protocol(), ec);
  // The hook sits between open and bind so the socket is prepared before it gets a local port.
  // Each step is skipped once `ec` is set, leaving one check for all of them.
  if (!ec) corvel::infra::prepare_socket(sock.native_handle(), addr.protocol().family());
  if (!ec) sock.bind(asio::ip::udp::endpoint(addr.protocol(), 0), ec);
  if (ec) co_return io_error(ec);
  auto [sec, sn] = co_await sock.async_send_to(asio::buffer(*query), addr, use_nothrow);
  if (sec) co_return io_error(sec);
  std::array<uint8_t, 1500> buf;
  // Datagrams that do not match are skipped without ending the wait. The loop has no time limit of
  // its own; upstream_query_with_timeout supplies one by racing the whole query against a timer.
  for (;;) {
    asio::ip::udp::endpoint from;
    auto [rec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, use_nothrow);
    if (rec == asio::error::would_block || rec == asio::error::try_again) continue;
    if (rec) co_return io_error(rec);
    // Only the server asked may answer, with our id and question.
    if (from != addr) continue;
    std::optional<dns::Message> parsed;
    if (!matches_query(*q, buf.data(), n, parsed)) continue;
    // Only a reply that parsed and lacks the truncation flag is returned, trimmed to the `n` bytes
    // received.
    if (parsed && !parsed->header.tc) co_return Bytes(buf.begin(), buf.begin() + n);
    break;  // cut or truncated: ask again over TCP
  }
  // Releases the UDP socket before the TCP exchange begins; the result of the close does not
  // matter, as the socket is finished with.
  sock.close(ec);
  co_return co_await query_tcp(addr, query);
}

asio::awaitable<Outcome> query_doh(const DnsUpstream& u, std::shared_ptr<const Bytes> query) {
  if (!u.clients) co_return DnsError{ErrorKind::Other, "no HTTPS client for DNS over HTTPS"};
  // Shared by all queries to this upstream, so they alternate between the two client slots: turn 4
  // takes slot 0, turn 5 takes slot 1.
  uint64_t turn = u.clients->turn.fetch_add(1);
  auto client = u.clients->clients[turn % 2];
  if (!client) co_return DnsError{ErrorKind::Other, "no HTTPS client for DNS over HTTPS"};
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("content-type", "application/dns-message");
  headers.emplace_back("accept", "application/dns-message");
  // The bytes are copied because post takes ownership of its body, while the shared query may
  // still be needed for another server or the sanitising step.
  auto r = co_await client->post(u.url, std::move(headers), Bytes(*query));
  if (auto* resp = std::get_if<HttpResponse>(&r)) co_return std::move(resp->body);  // status not examined
  auto& err = std::get<HttpError>(r);
  // A body failure is reported as Other whatever its io_kind, so it never counts as unreachable
  // and does not lead to another server.
  if (err.body_failure) co_return DnsError{ErrorKind::Other, err.text};
  bool unreachable = err.io_kind && (*err.io_kind == ErrorKind::HostUnreachable ||
                                     *err.io_kind == ErrorKind::NetworkUnreachable);
  // Unreachable servers are left out of the error log, since resolve_upstream handles that case by
  // trying the next candidate.
  if (!unreachable) log(LogLevel::Error, target::kUpstream, "resolve error: " + err.text);
  co_return DnsError{err.io_kind.value_or(ErrorKind::Other), err.text};
}

// Guards the one generator shared by random_below and random_query_id; call rng() only with this
// held, as the engine is not thread-safe.
std::mutex g_rng_mu;
std::mt19937_64& rng() {
  static std::mt19937_64 r{std::random_device{}()};
  return r;
}

// Uniform over 0 to n - 1. `n` must not be 0, because n - 1 would wrap around; the caller checks
// for an empty candidate list first.
size_t random_below(size_t n) {
  std::lock_guard lk(g_rng_mu);
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng());
}

// Builds the record only while tracing is active. A failed outcome leaves the answer summary
// unset.
void report_dns_trace(const DnsContext& ctx, const std::string& name, uint16_t type, const Outcome& outcome,
                      std::optional<std::string> client) {
  if (!ctx.events || !ctx.events->dns_trace_active()) return;
  DnsTraceRecord rec;
  rec.time = ctx.env->clock->wall_now();
  rec.name = name;
  rec.record_type = type;
  if (outcome.ok()) rec.answer_summary = answer_summary(outcome.bytes());
  rec.client = std::move(client);
  ctx.events->publish_dns_trace(std::move(rec));
}

}  // namespace

uint16_t random_query_id() {
  std::lock_guard lk(g_rng_mu);
  return static_cast<uint16_t>(rng()());
}

// Applies no time limit itself. `u` is held by reference, so the caller must keep the upstream
// alive until the coroutine finishes.
asio::awaitable<Outcome> query_upstream(const DnsUpstream& u, std::shared_ptr<const Bytes> query) {
  if (u.kind == DnsUpstream::Kind::Doh) co_return co_await query_doh(u, std::move(query));
  co_return co_await query_udp(u.address, std::move(query));
}

asio::awaitable<Outcome> upstream_query_with_timeout(const DnsUpstream& u, std::shared_ptr<const Bytes> query,
                                                     std::chrono::milliseconds timeout) {
  using namespace tavo::async::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // The limit covers the entire query, so a UDP attempt and its TCP retry share one allowance.
  asio::steady_timer timer(ex, timeout);
  auto r = co_await (query_upstream(u, std::move(query)) || timer.async_wait(use_nothrow));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return DnsError{ErrorKind::TimedOut, ""};
}

// Abort fails at once without a trace; a proxy route returns the node's reply without sanitising;
// the remaining path asks the configured servers and may then have the answer checked and
// replaced.
asio::awaitable<Outcome> resolve_upstream(const DnsContext& ctx, const DnsRoute& route,
                                          const std::string& name, uint16_t type, const dns::Message& request,
                                          std::shared_ptr<const Bytes> request_bytes) {
  auto as_outcome = [](Result<Bytes> r) -> Outcome {
    if (r) return std::move(*r);
    return r.error();
  };
  if (route.kind == RouteKind::Abort) co_return DnsError{ErrorKind::Other, "router abort"};

  if (route.kind == RouteKind::Proxy) {
    std::optional<Outcome> outcome;
    std::optional<std::string> client;
    if (!route.group) {
      outcome = DnsError{ErrorKind::Other, "no proxy group"};
    } else {
      auto res = co_await route.group->remote_query_dns(*request_bytes, type);
      client = std::move(res.client);
      if (res.error) {
        log(LogLevel::Error, target::kPipeline, "resolve " + name + " by proxy node failed: " + *res.error);
        outcome = DnsError{ErrorKind::Other, *res.error};
      } else if (!res.reply || res.reply->empty()) {
        // No error but no reply bytes either is treated as success: the client gets its own
        // request back as the reply.
        outcome = as_outcome(request_as_reply(request));
      } else if (auto m = dns::parse(*res.reply); !m) {
        outcome = DnsError{ErrorKind::InvalidData,
                           "proxy dns response decode error: " + std::string(dns::to_text(m.error()))};
      } else if (m->response_code() == dns::rcode::REFUSED) {
        log(LogLevel::Warn, target::kUpstream, "proxy dns response refused by node");
        outcome = DnsError{ErrorKind::PermissionDenied, "dns query refused by proxy node"};
      } else {
        outcome = std::move(*res.reply);
      }
    }
    report_dns_trace(ctx, name, type, *outcome, std::move(client));
    co_return std::move(*outcome);
  }

  // Direct: the configured servers, one after another while they are unreachable.
  std::optional<Outcome> outcome;
  // The start is random and `last` allows n attempts in all. With 3 candidates and pick 2, `last`
  // is 4 and the indexes tried are 2, 0 and 1.
  size_t counter = 0, last = 0;
  bool first = true;
  for (;;) {
    // Loaded again on each pass, so a changed configuration takes effect between attempts. `cfg`
    // must stay in scope through the query because `cands` points into it.
    auto cfg = ctx.config->load();
    std::vector<const DnsUpstream*> cands;
    // AAAA questions go only to IPv6 upstreams; every other type may use any configured server.
    for (const auto& u : cfg->upstreams)
      if (type != dns::rtype::AAAA || is_ipv6_upstream(u)) cands.push_back(&u);
    Outcome r = DnsError{ErrorKind::HostUnreachable, "no dns server"};
    if (!cands.empty()) {
      size_t n = cands.size();
      size_t idx;
      if (first) {
        size_t pick = random_below(n);
        counter = pick;
        last = pick + n - 1;
        idx = pick;
        first = false;
      } else {
        ++counter;
        idx = counter % n;
      }
      r = co_await upstream_query_with_timeout(*cands[idx], request_bytes, ctx.env->upstream_timeout);
      bool unreachable = !r.ok() && (r.error().kind == ErrorKind::HostUnreachable ||
                                     r.error().kind == ErrorKind::NetworkUnreachable);
      // Only unreachable servers are passed over; a timeout or any other error ends the search and
      // becomes the outcome.
      if (unreachable && counter < last) continue;
    }
    // Every candidate unreachable, or no candidate at all (no IPv6 server): an
    // AAAA question gets its own request back as an empty answer.
    if (!r.ok() &&
        (r.error().kind == ErrorKind::HostUnreachable || r.error().kind == ErrorKind::NetworkUnreachable) &&
        type == dns::rtype::AAAA)
      outcome = as_outcome(request_as_reply(request));
    else
      outcome = std::move(r);
    break;
  }
  // Records the direct result before sanitising, so a query that is asked again through the group
  // produces a second trace.
  report_dns_trace(ctx, name, type, *outcome, std::nullopt);

  // Sanitising: a direct answer outside the geoip ranges must prove itself.
  if (!outcome->ok() || !ctx.router || !ctx.router->needs_sanitize(name)) co_return std::move(*outcome);
  auto reply = dns::parse(outcome->bytes());
  if (!reply) co_return std::move(*outcome);
  auto ips = collect_answer_ips(reply->answers, type);
  // Only the first address is judged. A reply without addresses of the asked type, or with its
  // first one inside the ranges, is returned unchanged.
  if (ips.empty() || ctx.router->in_geoip_ranges(ips.front())) co_return std::move(*outcome);
  log(LogLevel::Info, target::kPipeline,
      "starting sanitize answers for " + name + ", ip: " + ips.front().to_string());
  // The validator is used without a null check, so it must be set whenever the router can ask for
  // sanitising. A true result keeps the direct answer.
  if (co_await ctx.validator->validate_answer(name, ips.front()))
    co_return std::move(*outcome);
  auto group = ctx.router->sanitize_group();
  if (!group) co_return std::move(*outcome);
  auto res = co_await group->remote_query_dns(*request_bytes, type);
  {
    // Exists only for the trace, with a missing reply shown as empty bytes. value_or copies here,
    // so res.reply is still intact for the return below.
    std::optional<Outcome> via;
    if (res.error)
      via = DnsError{ErrorKind::Other, *res.error};
    else
      via = res.reply.value_or(Bytes{});
    report_dns_trace(ctx, name, type, *via, res.client);
  }
  // Only a usable reply replaces the direct one.
  if (res.error || !res.reply || res.reply->empty()) co_return std::move(*outcome);
  log(LogLevel::Info, target::kPipeline, "sanitize answer from stream for " + name);
  co_return std::move(*res.reply);
}

}  // namespace corvel::dns
