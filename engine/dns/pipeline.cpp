/*
 * Answers a DNS question from a fixed order of sources. After filtering and routing, a client's
 * address query may get a synthetic address at once (0-RTT); otherwise synthetic addresses are
 * requested first, and then the self-host zone, the answer cache and the upstreams are tried in
 * turn. Answers with records pass through fake_ip_answer_stage, which puts the synthetic addresses
 * in. quick_zero_rtt_answer is a shortcut over the raw query bytes and leaves to the full path
 * what it cannot settle. chase_cnames re-enters the pipeline with a growing depth, which bounds
 * the recursion.
 */
#include "engine/dns/pipeline.hpp"

#include <asio/this_coro.hpp>
#include <set>
#include <stdexcept>

#include "lib/dns/text.hpp"

namespace corvel::dns {

std::string_view route_kind_text(RouteKind k) {
  switch (k) {
    case RouteKind::Direct:
      return "direct";
    case RouteKind::Proxy:
      return "proxy";
    case RouteKind::Abort:
      return "abort";
  }
  // Reached only by a value outside the three enumerators, which then reads as an abort.
  return "abort";
}

// A missing environment, memory budget or validator throws std::invalid_argument. A null router or
// event sink is accepted: run_pipeline then routes Direct or skips the visit report.
DnsContext new_dns_context(std::shared_ptr<DnsRouter> router, std::shared_ptr<DnsEventSink> events,
                           std::shared_ptr<DnsState> state, std::shared_ptr<AnswerValidator> validator,
                           std::shared_ptr<DnsEnv> env) {
  DnsContext c;
  c.router = std::move(router);
  c.events = std::move(events);
  c.state = std::move(state);
  c.config = std::make_shared<DnsConfigCell>();
  c.validator = std::move(validator);
  if (!env || !env->budget) throw std::invalid_argument("dns context: no environment with a memory budget");
  if (!c.validator) throw std::invalid_argument("dns context: no answer validator");
  c.env = std::move(env);
  return c;
}

// Upstreams and zone are both built before the single store, so a query that loads the cell sees
// the two from the same configuration.
void install_dns_config(const DnsContext& ctx, DnsUpstreamConfig cfg) {
  auto clients = std::make_shared<DohClients>();
  clients->clients[0] = ctx.env->http_factory();
  clients->clients[1] = ctx.env->http_factory();
  auto c = std::make_shared<DnsConfig>();
  c->upstreams = build_upstreams(cfg.servers, std::move(clients));
  c->zone = std::move(cfg.zone);
  ctx.config->store(std::move(c));
}

namespace {

std::string opt_text(const std::optional<std::string>& s) {
  return s ? "Some(\"" + *s + "\")" : "None";
}

// Names that differ only in letter case share one cache entry: WWW and www give the same key. The
// loop runs over the wire form, length bytes included, but a label length is at most 63 and 'A' is
// 65, so no length is altered.
CacheKey cache_key(const dns::Question& q) {
  std::string w = q.name.wire();
  for (auto& c : w)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return CacheKey{dns::Name::from_wire_unchecked(std::move(w)), q.type, q.cls};
}

// Replaces the answer's addresses by the call's synthetic ones where it has
// them; otherwise the answer as it is (`received` when it came as bytes). The
// addresses are recorded at once while the state's locks are free; while one
// is held, `answer` stays empty and the query awaits `fake_ip_answer_after_wait`.
struct FakeIpStaged {
  std::optional<Result<Bytes>> answer;
  bool use4 = false, use6 = false;
};

// A family is used only when the answer holds such an address and the assignment has one to put in
// its place. An answer with IPv4 alone and an assignment with both families gives use4 true and
// use6 false. When neither applies, the records go out unchanged.
FakeIpStaged fake_ip_answer_stage(const dns::Message& request, const dns::Message& answer, FakeIpAssignment& a,
                                  const std::string& name, uint16_t type, const DnsContext& ctx,
                                  const Bytes* received) {
  auto ips = collect_answer_ips(answer.answers, type);
  bool has4 = false, has6 = false;
  for (const auto& ip : ips) (ip.is_v4() ? has4 : has6) = true;
  FakeIpStaged out;
  out.use4 = has4 && a.v4().has_value();
  out.use6 = has6 && a.v6().has_value();
  if (out.use4 || out.use6) {
    if (ctx.state->fake_ip->try_record_assignment(name, type, a, out.use4, out.use6))
      out.answer = fake_ip_response(request, answer, out.use4 ? a.v4() : std::nullopt,
                                    out.use6 ? a.v6() : std::nullopt);
  } else if (received) {
    out.answer = *received;
  } else {
    out.answer = encode_message(answer);
  }
  return out;
}

// The parameters are references, so this has to be awaited while the caller's objects are alive;
// run_pipeline does so by awaiting it directly in its co_return.
asio::awaitable<Result<Bytes>> fake_ip_answer_after_wait(const dns::Message& request, const dns::Message& answer,
                                                         FakeIpAssignment& a, const std::string& name,
                                                         uint16_t type, const DnsContext& ctx,
                                                         const FakeIpStaged& staged) {
  co_await ctx.state->fake_ip->record_assignment(name, type, a, staged.use4, staged.use6);
  co_return fake_ip_response(request, answer, staged.use4 ? a.v4() : std::nullopt,
                             staged.use6 ? a.v6() : std::nullopt);
}

asio::awaitable<Result<Bytes>> run_pipeline(dns::Message request, std::shared_ptr<const Bytes> request_bytes,
                                            DnsContext ctx, bool client_query, unsigned depth);

// Lets run_pipeline_bytes, which is no coroutine, return a ready error as an awaitable. The value
// is taken by copy or move because the body runs only once awaited, when the caller's locals may
// be gone.
asio::awaitable<Result<Bytes>> fail_now(DnsError e) {
  co_return e;
}

asio::awaitable<Result<Bytes>> answer_now(Result<Bytes> r) {
  co_return r;
}

// Letters, digits, "-" and "_": a label of these reads the same as text.
constexpr std::array<bool, 256> kPlainLabelChar = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['-'] = t['_'] = true;
  return t;
}();

}  // namespace

// Checks in the order the pipeline makes them; see run_pipeline.
std::optional<Result<Bytes>> quick_zero_rtt_answer(std::span<const uint8_t> query, const DnsContext& ctx) {
  // The shortcut writes no log lines, so with Info logging on the query takes the full path, which
  // does.
  if (!ctx.router || !ctx.state || log_enabled(LogLevel::Info)) return std::nullopt;
  const ZeroRttMode mode = dns_zero_rtt_mode();
  if (mode == ZeroRttMode::Off) return std::nullopt;
  const size_t n = query.size();
  const auto u16 = [&query](size_t at) { return static_cast<uint16_t>((query[at] << 8) | query[at + 1]); };
  // Needs the 12-byte header, exactly one question and no other records. A query with an EDNS
  // record has an additional count of 1 and so takes the full path.
  if (n < 12 || u16(4) != 1 || u16(6) != 0 || u16(8) != 0 || u16(10) != 0) return std::nullopt;
  char text[dns::kMaxNameLength];
  size_t text_len = 0;
  size_t p = 12;
  for (;;) {
    if (p >= n) return std::nullopt;
    const uint8_t len = query[p];
    if (len == 0) break;
    // Set high bits mean a compression pointer or a reserved form, not a length. The last test
    // counts the bytes so far, this label with its length byte and the closing zero. Dotted text
    // is two bytes shorter than the wire form, so this limit also keeps text within its array.
    if ((len & 0xC0) != 0 || p + 1 + len > n || (p - 12) + 1 + len + 1 > dns::kMaxNameLength)
      return std::nullopt;
    if (text_len) text[text_len++] = '.';
    for (size_t k = 0; k < len; ++k) {
      const uint8_t c = query[p + 1 + k];
      if (!kPlainLabelChar[c]) return std::nullopt;
      text[text_len++] = static_cast<char>(c);
    }
    p += 1 + len;
  }
  // One past the closing zero. For ab.c the bytes from 12 are 2 a b 1 c 0: p goes 12, 15, 17, so
  // wire_end is 18, the type is at 18, the class at 20, and the query needs at least 22 bytes.
  const size_t wire_end = p + 1;
  if (text_len == 0 || wire_end + 4 > n) return std::nullopt;
  const uint16_t type = u16(wire_end);
  const uint16_t cls = u16(wire_end + 2);
  if (type != dns::rtype::A && type != dns::rtype::AAAA) return std::nullopt;
  const std::string_view name(text, text_len);
  if (is_ddr_query(name, type)) return std::nullopt;

  // One hash of the name for the routing cache and the name table.
  const size_t name_hash = std::hash<std::string_view>{}(name);
  // This call cannot wait. Without a route here the query goes to run_pipeline, which can await
  // route_name.
  auto route = ctx.router->route_name_now(name, type == dns::rtype::AAAA, name_hash);
  if (!route) return std::nullopt;
  if (mode != ZeroRttMode::On && route->kind != RouteKind::Proxy) return std::nullopt;
  // The full path decides this case and may reply with no records, so no address is handed out
  // here.
  if (type == dns::rtype::AAAA && route->kind == RouteKind::Proxy && !route->group_has_v6)
    return std::nullopt;
  // Called only where this function gives the final result. The app is entered in visited_apps
  // before the sink is checked, so it counts as visited even when there is no sink to report to.
  const auto visit = [&] {
    if (route->app_name && ctx.state->visited_apps.insert_if_absent(*route->app_name) && ctx.events)
      ctx.events->report_app_visit(*route->app_name);
  };
  if (route->kind == RouteKind::Abort) {
    visit();
    return Result<Bytes>(DnsError{ErrorKind::Other, "router abort for " + std::string(name) + " in 0-RTT"});
  }
  const std::string_view wire(reinterpret_cast<const char*>(query.data()) + 12, wire_end - 12);
  const uint16_t id = u16(0);
  std::optional<Bytes> answer;
  // Only an address the name already has is used here. A name without one goes to the full path,
  // where allocate_fake_ips can be awaited.
  if (type == dns::rtype::A) {
    if (auto a = ctx.state->fake_ip->reuse_fake_ipv4(name, type, name_hash))
      answer = single_address_reply(id, wire, type, cls, a->b.data(), a->b.size());
  } else if (auto a = ctx.state->fake_ip->reuse_fake_ipv6(name, type, name_hash)) {
    answer = single_address_reply(id, wire, type, cls, a->b.data(), a->b.size());
  }
  if (!answer) return std::nullopt;
  visit();
  return Result<Bytes>(std::move(*answer));
}

namespace {

// Parses where it is called and hands over to the pipeline's own coroutine
// (no frame of its own on the way).
asio::awaitable<Result<Bytes>> run_pipeline_bytes(Bytes query, DnsContext ctx, bool client_query,
                                                  unsigned depth) {
  // Unlike resolve_shared, this hands on an error from the shortcut too, so a router abort ends
  // the query here.
  if (client_query)
    if (auto quick = quick_zero_rtt_answer(query, ctx)) return answer_now(std::move(*quick));
  auto m = dns::parse(query);
  if (!m) return fail_now(DnsError{ErrorKind::InvalidData, std::string(dns::to_text(m.error()))});
  auto shared = std::make_shared<const Bytes>(std::move(query));
  return run_pipeline(std::move(*m), std::move(shared), std::move(ctx), client_query, depth);
}

// Completes a self-host hit by following its CNAME records: through the zone
// first, else through the whole pipeline. Nothing when a resolution fails.
asio::awaitable<std::optional<std::vector<dns::Record>>> chase_cnames(const dns::Name& owner,
                                                                      std::vector<dns::Record> hit,
                                                                      uint16_t type, const DnsContext& ctx,
                                                                      bool client_query, unsigned depth) {
  // The copy has to come before hit is moved into the work list.
  std::vector<dns::Record> answers = hit;
  std::vector<dns::Record> work = std::move(hit);
  // Names already answered: a CNAME back to one of them ends there.
  std::set<std::string> followed{query_key(dns::Question{owner, type})};
  auto cfg = ctx.config->load();
  while (!work.empty()) {
    dns::Record r = std::move(work.back());
    work.pop_back();
    if (r.type != dns::rtype::CNAME) continue;
    const auto* target = std::get_if<dns::NameData>(&r.data);
    if (!target) continue;
    std::string key = query_key(dns::Question{target->name, type});
    if (!followed.insert(key).second) continue;
    // The set starts with the owner, so 31 different targets are followed and the 32nd, which
    // makes the size 33, gives up.
    if (followed.size() > 32) co_return std::nullopt;  // an absurd chain is not followed further
    if (auto found = wildcard_name(*cfg, target->name, type)) {
      answers.insert(answers.end(), found->begin(), found->end());
      work.insert(work.end(), found->begin(), found->end());
      continue;
    }
    // Each re-entry adds one to depth. With a limit of 4, a chase at depth 4 may still use the
    // zone but starts no further pipeline call.
    if (depth + 1 > ctx.env->max_cname_depth) co_return std::nullopt;
    auto q = dns::make_query(random_query_id(), target->name, type);
    auto bytes = dns::encode(q);
    if (!bytes) co_return std::nullopt;
    auto res = co_await run_pipeline_bytes(std::move(*bytes), ctx, client_query, depth + 1);
    if (!res) co_return std::nullopt;
    auto m = dns::parse(*res);
    if (!m) co_return std::nullopt;
    // These records join the answer but not the work list: the nested call's CNAME records are not
    // chased again here.
    answers.insert(answers.end(), m->answers.begin(), m->answers.end());
  }
  co_return answers;
}

asio::awaitable<Result<Bytes>> run_pipeline(dns::Message request, std::shared_ptr<const Bytes> request_bytes,
                                            DnsContext ctx, bool client_query, unsigned depth) {
  const auto P = target::kPipeline;
  if (log_enabled(LogLevel::Info)) log(LogLevel::Info, P, "query: " + dns::message_text(request));
  if (request.questions.empty()) {
    log(LogLevel::Warn, P, "dns resolver received empty query");
    co_return empty_reply(request, dns::rcode::NOERROR);
  }
  const dns::Question question = request.questions.front();
  const uint16_t type = question.type;
  const std::string name = question_name(question);
  // Replies from here to the HTTPS check come before routing, so they report no app visit,
  // allocate no synthetic address and reach no upstream.
  if (type == dns::rtype::ANY) co_return empty_reply(request, dns::rcode::NOERROR);
  if (is_ddr_query(name, type)) {
    log(LogLevel::Info, P, "intercept DDR query: " + name + " " + dns::type_text(type));
    co_return empty_reply(request, dns::rcode::NOERROR);
  }
  if (client_query && dns_https_cut() && type == dns::rtype::HTTPS) {
    log(LogLevel::Info, P, "cut HTTPS query: " + name);
    co_return empty_reply(request, dns::rcode::NOERROR);
  }

  DnsRoute route;
  if (ctx.router)
    route = co_await ctx.router->route_name(name);
  else
    route.kind = RouteKind::Direct;
  if (route.app_name && ctx.state->visited_apps.insert_if_absent(*route.app_name) && ctx.events)
    ctx.events->report_app_visit(*route.app_name);
  if (log_enabled(LogLevel::Info))
    log(LogLevel::Info, P,
        "route result: " + std::string(route_kind_text(route.kind)) + ", name: " + opt_text(route.app_name));

  auto& fake = *ctx.state->fake_ip;
  const ZeroRttMode mode = dns_zero_rtt_mode();
  // Mode On covers every route kind, Direct and Abort included; the other active modes cover Proxy
  // alone. In those modes an Abort route passes this block and is handed to resolve_upstream.
  if (client_query && (type == dns::rtype::A || type == dns::rtype::AAAA) && mode != ZeroRttMode::Off &&
      (mode == ZeroRttMode::On || route.kind == RouteKind::Proxy)) {
    if (log_enabled(LogLevel::Info))
      log(LogLevel::Info, P,
          "0-RTT reply for " + name + " " + dns::type_text(type) + " via " +
              std::string(route_kind_text(route.kind)));
    if (route.kind == RouteKind::Abort)
      co_return DnsError{ErrorKind::Other, "router abort for " + name + " in 0-RTT"};
    if (type == dns::rtype::AAAA && route.kind == RouteKind::Proxy && route.group &&
        !route.group->group_supports_family(1)) {
      log(LogLevel::Info, P, "0-RTT AAAA for " + name + ": proxy group has no IPv6 entry, reply empty");
      co_return empty_reply(request, dns::rcode::NOERROR);
    }
    auto a = co_await fake.allocate_fake_ips(name, type, true);
    if (!a) co_return a.error();
    bool have = type == dns::rtype::A ? a->v4().has_value() : a->v6().has_value();
    if (!have)
      co_return DnsError{ErrorKind::Other,
                         "no fakeip available for " + name + "/" + dns::type_text(type) + " in 0-RTT"};
    // The direct attempt spares a wait when the locks are free. The addresses are recorded before
    // the reply leaves, so traffic to them can be matched to the name.
    if (!fake.try_record_assignment(name, type, *a, a->v4().has_value(), a->v6().has_value()))
      co_await fake.record_assignment(name, type, *a, a->v4().has_value(), a->v6().has_value());
    co_return fake_ip_response(request, dns::Message{}, a->v4(), a->v6());
  }

  // Allocated before any source is tried, because the zone, cache, stale and upstream answers
  // below all draw on this one assignment.
  auto assigned = co_await fake.allocate_fake_ips(name, type, client_query);
  if (!assigned) co_return assigned.error();
  FakeIpAssignment assignment = std::move(*assigned);
  if (log_enabled(LogLevel::Info))
    log(LogLevel::Info, P,
        "pre-allocate fakeip for " + name + ": " +
            (assignment.v4() ? dns::ipv4_text(*assignment.v4()) : "None") + ", " +
            (assignment.v6() ? dns::ipv6_text(*assignment.v6()) : "None"));

  // Self-host zone.
  {
    auto cfg = ctx.config->load();
    if (auto hit = wildcard_name(*cfg, question.name, type)) {
      auto records = co_await chase_cnames(question.name, std::move(*hit), type, ctx, client_query, depth);
      // When the chase fails, the zone hit is dropped and the query goes on to the cache and the
      // upstreams.
      if (records) {
        auto reply = cached_reply(request, question, std::move(*records));
        if (log_enabled(LogLevel::Info))
          log(LogLevel::Info, P, "resolve " + name + " by self-host data: " + dns::message_text(reply));
        auto staged = fake_ip_answer_stage(request, reply, assignment, name, type, ctx, nullptr);
        if (staged.answer) co_return std::move(*staged.answer);
        co_return co_await fake_ip_answer_after_wait(request, reply, assignment, name, type, ctx, staged);
      }
    }
  }

  // Answer cache.
  const CacheKey key = cache_key(question);
  // Loaded once and kept across the upstream wait, so the insert or remove below goes to this same
  // cache even if resize_dns_cache has installed another.
  auto cache = ctx.state->dns_cache.load();
  std::optional<CachedAnswer> stale;
  if (auto hit = cache->lookup(key)) {
    // An entry whose expiry equals the current time is already stale. It is not discarded but kept
    // as a fallback in case the upstreams fail.
    if (hit->expiry > ctx.env->clock->now()) {
      if (log_enabled(LogLevel::Info))
        log(LogLevel::Info, P, "resolve " + name + " by cache data: " + dns::records_text(hit->records));
      auto reply = cached_reply(request, question, std::move(hit->records));
      auto staged = fake_ip_answer_stage(request, reply, assignment, name, type, ctx, nullptr);
      if (staged.answer) co_return std::move(*staged.answer);
      co_return co_await fake_ip_answer_after_wait(request, reply, assignment, name, type, ctx, staged);
    }
    stale = std::move(hit);
  }

  Outcome outcome = co_await resolve_upstream(ctx, route, name, type, request, request_bytes);
  if (auto reason = check_response(outcome)) {
    if (stale) {
      log(LogLevel::Warn, P,
          "resolve " + name + "/" + dns::type_text(type) + " upstream failed (" + *reason +
              "), serving stale cache");
      // The stale records count as fresh for 30 more seconds, so repeated queries in that time do
      // not each wait for a failing upstream. The insert has to come before the records are moved
      // into the reply.
      cache->insert(key, stale->records, ctx.env->clock->now() + std::chrono::seconds(30));
      auto reply = cached_reply(request, question, std::move(stale->records));
      auto staged = fake_ip_answer_stage(request, reply, assignment, name, type, ctx, nullptr);
      if (staged.answer) co_return std::move(*staged.answer);
      co_return co_await fake_ip_answer_after_wait(request, reply, assignment, name, type, ctx, staged);
    }
    // Bytes that are no usable answer fail the query (the client gets SERVFAIL), as a
    // failed exchange does.
    if (outcome.ok()) co_return DnsError{ErrorKind::InvalidData, *reason};
    co_return outcome.error();
  }

  auto reply = dns::parse(outcome.bytes());
  if (!reply) co_return std::move(outcome.bytes());  // cannot happen after the check
  if (!reply->answers.empty() && has_cacheable_answer(*reply, type)) {
    uint32_t t = min_answer_ttl(reply->answers);
    // The shortest TTL counts, but with a floor of 600 seconds: 30 is stored for 600, 601 for 601
    // and 3600 for 3600.
    cache->insert(key, reply->answers, ctx.env->clock->now() + std::chrono::seconds(t >= 601 ? t : 600));
  } else {
    // A usable reply with nothing to cache also removes the old entry, so a later upstream failure
    // cannot bring those records back as stale data.
    cache->remove(key);
  }
  if (log_enabled(LogLevel::Info))
    log(LogLevel::Info, P,
        "resolve " + name + " by direct/proxy: " + dns::records_text(reply->answers));
  if (reply->answers.empty()) co_return std::move(outcome.bytes());
  auto staged = fake_ip_answer_stage(request, *reply, assignment, name, type, ctx, &outcome.bytes());
  if (staged.answer) co_return std::move(*staged.answer);
  co_return co_await fake_ip_answer_after_wait(request, *reply, assignment, name, type, ctx, staged);
}

}  // namespace

asio::awaitable<Result<Bytes>> handle_dns_query(dns::Message request,
                                                std::shared_ptr<const Bytes> request_bytes, DnsContext ctx,
                                                bool client_query) {
  return run_pipeline(std::move(request), std::move(request_bytes), std::move(ctx), client_query, 0);
}

asio::awaitable<Result<Bytes>> handle_dns_query_bytes(Bytes query, DnsContext ctx, bool client_query) {
  return run_pipeline_bytes(std::move(query), std::move(ctx), client_query, 0);
}

// Looks a text name up through the same pipeline as wire queries and returns the addresses of the
// requested type. A missing final dot is added, so an empty name becomes the root. With
// client_query true the addresses may be synthetic.
asio::awaitable<Result<std::vector<asio::ip::address>>> resolve_name(DnsContext ctx, std::string name,
                                                                     uint16_t type, bool client_query) {
  if (name.empty() || name.back() != '.') name += '.';
  auto n = dns::Name::from_text(name);
  if (!n) co_return DnsError{ErrorKind::InvalidData, "invalid name " + name};
  auto bytes = dns::encode(dns::make_query(random_query_id(), *n, type));
  if (!bytes) co_return DnsError{ErrorKind::InvalidData, std::string(dns::to_text(bytes.error()))};
  auto r = co_await handle_dns_query_bytes(std::move(*bytes), std::move(ctx), client_query);
  if (!r) co_return r.error();
  auto m = dns::parse(*r);
  if (!m) co_return DnsError{ErrorKind::InvalidData, std::string(dns::to_text(m.error()))};
  co_return collect_answer_ips(m->answers, type);
}

}  // namespace corvel::dns
