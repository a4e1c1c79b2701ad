/*
 * Connects the DNS library to the engine's routing rules, proxy groups, event reporting and
 * console. make_engine_dns restores the saved state and builds a pipeline on it, whose context
 * carries the router, event sink, heap budget and answer validator through each lookup. Until
 * attach_routing supplies an engine context, the router finds no routing state and sends names
 * direct. A rebuild then works through hooks: system servers are copied before the upstream
 * configuration is refreshed, since the refresh reads only that copy. Console commands use the
 * same pipeline while the engine runs and fall back to the base class otherwise.
 */
#include "engine/lifecycle/dns_wiring.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <mutex>
#include <stdexcept>

#include "engine/dns/dns.hpp"
#include "engine/dns/tls_clients.hpp"
#include "engine/infra/base/log.hpp"
#include "engine/infra/console/trace_dns.hpp"
#include "engine/infra/memory/budgets.hpp"
#include "engine/infra/memory/memory_model.hpp"
#include "engine/infra/registry/data_collection.hpp"
#include "engine/rules/name_route.hpp"
#include "engine/rules/services.hpp"
#include "lib/dns/text.hpp"

namespace corvel::lifecycle {
namespace {

namespace d = corvel::dns;
namespace r = corvel::rules;

r::IpAddr to_rules_ip(const asio::ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return r::IpAddr::v4(b[0], b[1], b[2], b[3]);
  }
  return r::IpAddr::from_v6(a.to_v6().to_bytes());
}

// Lets the rules turn a fake address back into the name it was handed out for. The state may be
// null, as when the DNS state could not be restored; each lookup then finds nothing.
class FakeIpAdapter final : public corvel::rules::FakeIpLookup {
 public:
  explicit FakeIpAdapter(std::shared_ptr<d::FakeIpState> state) : state_(std::move(state)) {}
  std::optional<corvel::rules::FakeIpHold> acquire(const corvel::rules::IpAddr& addr) override {
    if (!state_) return std::nullopt;
    // No lock and no reference taken for an address of the pools: the entry
    // lives while the unit the lookup raised is held.
    d::FakeIpEntry* e;
    // Both families share one byte array in the rules' address type, a v4 address taking its first
    // four bytes, so only those are copied for the v4 table.
    if (addr.v6) {
      tavo::dns::Ipv6 a;
      a.b = addr.b;
      e = state_->acquire_fake_ip(a);
    } else {
      tavo::dns::Ipv4 a;
      std::copy_n(addr.b.begin(), 4, a.b.begin());
      e = state_->acquire_fake_ip(a);
    }
    if (!e) return std::nullopt;
    // The name's character test, made once per entry.
    std::uint8_t chars = e->host_name_chars.load(std::memory_order_relaxed);
    // 0 means not tested yet, 1 passed, 2 failed. Threads that meet a 0 together each run the test
    // on the same name and store the same result, so relaxed order is enough: the value publishes
    // no other data.
    if (chars == 0) {
      chars = corvel::rules::is_dns_name_chars(e->name) ? 1 : 2;
      e->host_name_chars.store(chars, std::memory_order_relaxed);
    }
    // The entry's own name: a short one is copied into the hold, a long one
    // shared with the entry.
    const std::string* name = &e->name;
    // The long form uses the aliasing constructor of shared_ptr: the pointer shows the name but
    // owns the entire entry, so the text stays valid after the hold's guard is released. A name of
    // exactly kInline characters still takes the copying path.
    corvel::rules::Text text =
        name->size() <= corvel::rules::Text::kInline
            ? corvel::rules::Text(*name)
            : corvel::rules::Text::shared(std::shared_ptr<const std::string>(e->shared_from_this(), name));
    // The hold's guard takes over the unit the lookup raised, weakly through
    // the entry itself: no allocation per decision. The name hash is the one
    // the rules' caches take. (Braces: clang 14 has no parenthesised
    // initialisation of an aggregate, so no in-place construction here.)
    return corvel::rules::FakeIpHold{
        std::move(text), e->record_type,
        corvel::rules::InUseGuard::adopt(std::weak_ptr<const void>(e->weak_from_this()), &e->in_use),
        e->name_hash, chars == 1};
  }

 private:
  std::shared_ptr<d::FakeIpState> state_;
};

// The engine's DNS service interface over the pipeline. It owns a share of the pipeline, so the
// pipeline lives at least as long as this service object, and engine_dns_pipeline can recover it
// from here.
class LibraryDns final : public DnsState {
 public:
  explicit LibraryDns(std::shared_ptr<EngineDnsPipeline> pipeline) : pipeline_(std::move(pipeline)) {}
  void set_upstreams(std::vector<asio::ip::udp::endpoint> servers) override {
    pipeline_->set_system_servers(std::move(servers));
  }
  std::vector<asio::ip::udp::endpoint> upstreams() const override { return pipeline_->system_servers(); }
  // A coroutine only to fit the interface: it has no suspension point of its own, so the save runs
  // on the awaiting thread and is finished when the await returns.
  asio::awaitable<void> save_state() override {
    d::save_fake_ip_state(*pipeline_->state());
    co_return;
  }
  void sweep_inflight() override { d::sweep_inflight_table(); }
  bool resize_answer_cache(std::size_t capacity) override {
    return d::resize_dns_cache(*pipeline_->state(), capacity);
  }
  asio::awaitable<void> run_fake_ip_cleanup(tavo::async::CancelToken token) override {
    // Memory pressure is passed as a callable, not as a number, so the long-running task can read
    // the level of the moment instead of the one at its start.
    co_await d::fake_ip_clean_task(std::move(token), pipeline_->state(),
                                   [] { return static_cast<int>(corvel::infra::memory::pressure_level()); });
  }
  const std::shared_ptr<EngineDnsPipeline>& pipeline() const { return pipeline_; }

 private:
  std::shared_ptr<EngineDnsPipeline> pipeline_;
};

// The DNS side's view of a proxy-client group: every call goes to the group.
class ClientGroupDns final : public d::ProxyGroup {
 public:
  explicit ClientGroupDns(std::shared_ptr<r::ClientGroup> group) : group_(std::move(group)) {}
  asio::awaitable<d::ProxyDnsResult> remote_query_dns(d::Bytes query, uint16_t record_type) override {
    auto r = co_await group_->remote_query_dns(std::move(query), record_type);
    co_return d::ProxyDnsResult{std::move(r.reply), std::move(r.error), std::move(r.client)};
  }
  bool group_supports_family(int family) const override { return group_->group_supports_family(family); }
  std::vector<std::string> client_names() const override { return group_->client_names(); }

 private:
  std::shared_ptr<r::ClientGroup> group_;
};

}  // namespace

std::shared_ptr<d::ProxyGroup> dns_proxy_group(std::shared_ptr<r::ClientGroup> group) {
  // A null group gives a null result, not a wrapper around nothing, so callers can pass the
  // outcome of a weak lock straight in and test only what comes back.
  if (!group) return nullptr;
  return std::make_shared<ClientGroupDns>(std::move(group));
}

// ---------------------------------------------------------------- router

// Answers from the routing state the engine context publishes at each rebuild.
class EngineDnsPipeline::Router final : public d::DnsRouter {
 public:
  // Replaces any earlier engine context. Only a weak reference is kept, so the router does not
  // prolong the context's life; once it is gone, routing_state() returns null.
  void attach(std::weak_ptr<r::EngineContext> engine) {
    std::lock_guard lock(mu_);
    engine_ = std::move(engine);
  }

  // Computes the hash itself with ShortStrHash, the one the routing cache expects, whereas
  // route_name_now gets it from its caller. The group is filled in for a proxy route only; kind
  // and app_name are written by route_of.
  asio::awaitable<d::DnsRoute> route_name(std::string name) override {
    d::DnsRoute out;
    const auto group = route_of(name, r::ShortStrHash{}(std::string_view(name)), out.kind, out.app_name);
    if (group) out.group = dns_proxy_group(group);
    co_return out;
  }

  // Never waits: the rules and their caches answer at once.
  // `name_hash` is the hash the routing cache takes (ShortStrHash).
  std::optional<d::ImmediateRoute> route_name_now(std::string_view name, bool v6_support,
                                                  std::size_t name_hash) override {
    d::ImmediateRoute out;
    const auto group = route_of(name, name_hash, out.kind, out.app_name);
    // The group is asked about IPv6 only when the caller supports it; otherwise, or without a
    // group, group_has_v6 keeps its default.
    if (group && v6_support) out.group_has_v6 = group->group_supports_family(1);
    return out;
  }

  // The gateway's group: where names go that the direct path may not answer truthfully.
  std::shared_ptr<d::ProxyGroup> sanitize_group() override {
    // Null in three cases: no routing state, a gateway that is not a proxy, or a gateway proxy
    // whose group has already been destroyed. In the last case the failed lock passes through
    // dns_proxy_group as null.
    auto state = routing_state();
    if (!state || state->gateway.kind != r::RouteTarget::Kind::Proxy || !state->gateway.proxy) return nullptr;
    return dns_proxy_group(state->gateway.proxy->group.lock());
  }

  bool needs_sanitize(const std::string& name) override {
    // The local copy shares ownership of the rules, so they stay alive for this call even if a
    // rebuild publishes new ones meanwhile. Before the first rules, null is passed on.
    auto applied = published_rules();
    return r::needs_sanitize(applied ? &*applied : nullptr, name);
  }

  bool in_geoip_ranges(const asio::ip::address& ip) override {
    auto applied = published_rules();
    return r::in_geoip_ranges(applied ? &*applied : nullptr, to_rules_ip(ip));
  }

 private:
  // The route of `name` (names no rule claims resolve directly): its kind and
  // rule source, and the group of a proxy route.
  std::shared_ptr<r::ClientGroup> route_of(std::string_view name, std::size_t name_hash, d::RouteKind& kind,
                                           std::optional<std::string>& app_name) const {
    // Direct is set first because the early exits rely on it: no routing state, no matching rule,
    // and Direct or Mesh targets all return without touching kind again.
    kind = d::RouteKind::Direct;
    auto state = routing_state();
    if (!state) return nullptr;
    // Read where the cache keeps the route: only its kind, group and rule source are taken.
    std::shared_ptr<r::ClientGroup> group;
    // The local `state` must outlive this visit, because the callback reads the route in place.
    // What is kept afterwards is copied out: the service text and a strong reference to the group.
    r::visit_name_route(*state, name, name_hash, [&](const r::NameRoute* hit) {
      if (!hit) return;
      // Taken before the target is examined, so the rule's source is reported for direct and
      // aborted names as well as proxied ones.
      if (hit->service) app_name = hit->service->str();
      switch (hit->target.kind) {
        case r::RouteTarget::Kind::Direct:
        case r::RouteTarget::Kind::Mesh:
          return;
        case r::RouteTarget::Kind::Abort:
          kind = d::RouteKind::Abort;
          return;
        case r::RouteTarget::Kind::Proxy:
          group = hit->target.proxy ? hit->target.proxy->group.lock() : nullptr;
          // A lost group yields Abort, not Direct: a name that a rule sends to a proxy must not
          // end up being resolved over the direct path just because its group has expired.
          kind = group ? d::RouteKind::Proxy : d::RouteKind::Abort;  // the group went with a rebuild
          return;
      }
    });
    return group;
  }

  std::shared_ptr<const r::RoutingState> routing_state() const {
    // Declared outside the locked block on purpose. If this turns out to be the last reference,
    // the context is destroyed after mu_ is released, and the state is also loaded without holding
    // the lock.
    std::shared_ptr<r::EngineContext> engine;
    {
      std::lock_guard lock(mu_);
      engine = engine_.lock();
    }
    return engine ? engine->routing_state.load() : nullptr;
  }
  // The compiled rules of the published routing state (none before rules).
  std::optional<r::AppliedRules> published_rules() const {
    auto state = routing_state();
    if (!state || !state->rules) return std::nullopt;
    // Only `rules` is filled in; the other fields keep their defaults, so the result suits just
    // the rule tests above, not code that needs the applied configuration.
    r::AppliedRules a;
    a.rules = state->rules;
    return a;
  }

  mutable std::mutex mu_;
  std::weak_ptr<r::EngineContext> engine_;
};

// ---------------------------------------------------------------- events

class EngineDnsPipeline::Events final : public d::DnsEventSink {
 public:
  explicit Events(corvel::infra::Hook<void(std::string_view, std::string_view)> notify)
      : notify_(std::move(notify)) {}
  void set_subscriber(std::function<void(d::DnsTraceRecord)> s) {
    std::lock_guard lock(mu_);
    // An empty function is stored as null, so a plain pointer test tells whether a trace runs.
    // Shared ownership lets publish_dns_trace keep the function alive while another thread
    // replaces it.
    subscriber_ = s ? std::make_shared<const std::function<void(d::DnsTraceRecord)>>(std::move(s)) : nullptr;
  }
  // Resolved names go to the console's trace while one runs, and to data
  // collection while a capture URL is set.
  bool dns_trace_active() override {
    {
      std::lock_guard lock(mu_);
      if (subscriber_) return true;
    }
    return corvel::infra::registry::data_collection_active();
  }
  void publish_dns_trace(d::DnsTraceRecord record) override {
    // Asked again here because dns_trace_active is also true for a console subscriber alone. This
    // part comes before the subscriber's, which moves the record away.
    if (corvel::infra::registry::data_collection_active()) {
      corvel::infra::registry::NameRecord name;
      name.record_type = tavo::dns::type_text(record.record_type);
      name.first = record.name;
      name.second = record.answer_summary.value_or("");
      if (record.client) name.nodes = std::vector<std::string>{*record.client};
      corvel::infra::registry::record_name(name);
    }
    // The subscriber is called outside the lock, so it may itself call set_subscriber without
    // deadlock. The price is that one replaced or cleared between the copy and the call can still
    // receive this one record.
    std::shared_ptr<const std::function<void(d::DnsTraceRecord)>> s;
    {
      std::lock_guard lock(mu_);
      s = subscriber_;
    }
    if (s) (*s)(std::move(record));
  }
  void report_app_visit(const std::string& app) override {
    notify_("visit", app);
  }

 private:
  corvel::infra::Hook<void(std::string_view, std::string_view)> notify_;
  std::mutex mu_;
  std::shared_ptr<const std::function<void(d::DnsTraceRecord)>> subscriber_;
};

// ---------------------------------------------------------------- resolver

// The engine's own name resolutions (synthetic destinations) through the pipeline.
class EngineDnsPipeline::Resolver final : public r::NameResolver {
 public:
  explicit Resolver(d::DnsContext ctx) : ctx_(std::move(ctx)) {}
  // The view is copied into a string only once the coroutine runs, and an asio awaitable starts
  // when awaited, so the caller must keep the name's storage alive until then. On failure only the
  // error text is set and the address list stays empty.
  asio::awaitable<r::ResolveOutcome> resolve_name(std::string_view name, std::uint16_t qtype) override {
    r::ResolveOutcome out;
    auto res = co_await d::resolve_name(ctx_, std::string(name), qtype);
    if (!res) {
      out.error = res.error().display();
      co_return out;
    }
    for (const auto& a : *res) out.addrs.push_back(to_rules_ip(a));
    co_return out;
  }

 private:
  d::DnsContext ctx_;
};

// ---------------------------------------------------------------- pipeline

namespace {
// The engine's heap budget (the memory model's headroom) and its refusal count.
class HeapBudget final : public d::MemoryBudget {
 public:
  // Null means the budget refused. Otherwise the reservation lives in a type-erased shared
  // pointer, and dropping the last copy runs its destructor, so holders need not know the type. A
  // refusal is not counted here; that takes a separate count_refusal call.
  std::shared_ptr<void> reserve(size_t bytes) override {
    auto r = corvel::infra::memory::reserve_budget(bytes);
    if (!r) return nullptr;
    return std::make_shared<corvel::infra::memory::Reservation>(std::move(*r));
  }
  void count_refusal() override { corvel::infra::memory::count_budget_refusal(); }
};
}  // namespace

// The order matters: the router and event sink must exist before the context built from them, and
// the context before the resolver that takes a copy of it.
EngineDnsPipeline::EngineDnsPipeline(std::shared_ptr<d::DnsState> state, EngineDnsOptions options)
    : state_(std::move(state)),
      router_(std::make_shared<Router>()),
      events_(std::make_shared<Events>(std::move(options.notify))) {
  auto env = std::make_shared<d::DnsEnv>(std::make_shared<HeapBudget>(), std::move(options.http_factory));
  // A raw pointer into the state object, so that object must live for as long as anything reads
  // the clock through this environment.
  env->clock = &state_->clock;
  if (!options.validator) throw std::invalid_argument("dns pipeline: no answer validator");
  ctx_ = d::new_dns_context(router_, events_, state_, std::move(options.validator), std::move(env));
  resolver_ = std::make_shared<Resolver>(ctx_);
}

EngineDnsPipeline::~EngineDnsPipeline() = default;

// The router is attached first, so a lookup arriving through the new resolver already finds the
// routing state. A null engine detaches the router, after which names resolve directly again.
void EngineDnsPipeline::attach_routing(const std::shared_ptr<r::EngineContext>& engine) {
  router_->attach(engine);
  if (engine) engine->set_resolver(resolver_);
}

void EngineDnsPipeline::set_system_servers(std::vector<asio::ip::udp::endpoint> servers) {
  std::lock_guard lock(mu_);
  system_servers_ = std::move(servers);
  // Tells "reported an empty list" from "never reported". In the first case the next copy clears
  // the routing servers; in the second it leaves them alone.
  system_reported_ = true;
}

std::vector<asio::ip::udp::endpoint> EngineDnsPipeline::system_servers() const {
  std::lock_guard lock(mu_);
  return system_servers_;
}

void EngineDnsPipeline::copy_system_servers() {
  std::lock_guard lock(mu_);
  // Keeps new reports from reaching the configuration between rebuild steps. If server A was
  // copied and B is reported later, refresh_upstreams goes on using A until this runs again.
  if (system_reported_) routing_servers_ = system_servers_;
}

void EngineDnsPipeline::refresh_upstreams(const r::RawRouteConfig* applied) {
  // Stays empty when no rules are applied, which reaches the library as a null pointer. An applied
  // configuration without zones is a different case: settings exist, with an empty zone list.
  std::optional<d::RouteDnsSettings> settings;
  if (applied) {
    settings.emplace();
    settings->pdns = applied->pdns.str();
    for (const auto& z : applied->zone) {
      d::ZoneEntry entry;
      entry.domain = z.name.str();
      for (const auto& nl : z.lists) {
        d::NamedList list;
        list.name = nl.name.str();
        for (const auto& item : nl.items) list.items.push_back(item.str());
        entry.lists.push_back(std::move(list));
      }
      settings->zone.push_back(std::move(entry));
    }
  }
  // The list is copied under the lock and the configuration built and installed outside it, so mu_
  // is not held during calls into the library. The pointers passed below refer to these locals.
  std::vector<asio::ip::udp::endpoint> servers;
  {
    std::lock_guard lock(mu_);
    servers = routing_servers_;
  }
  d::install_dns_config(ctx_, d::dns_upstream_config(settings ? &*settings : nullptr, &servers));
}

void EngineDnsPipeline::reset_answer_cache() {
  d::clear_dns_cache(*state_);
}

void EngineDnsPipeline::set_trace_subscriber(std::function<void(d::DnsTraceRecord)> subscriber) {
  events_->set_subscriber(std::move(subscriber));
}

// The pipeline must already be owned by a shared_ptr; otherwise the weak reference is empty and
// the hooks do nothing.
EngineDnsPipeline::RebuildHooks EngineDnsPipeline::rebuild_hooks(
    corvel::infra::Hook<std::shared_ptr<const r::AppliedRules>()> applied) {
  // Held weakly: a rebuild that runs after the DNS side is gone does nothing here.
  std::weak_ptr<EngineDnsPipeline> weak = weak_from_this();
  return RebuildHooks{
      .refresh_dns_upstreams =
          [weak, applied = std::move(applied)] {
            auto self = weak.lock();
            if (!self) return;
            auto a = applied();
            // `a` has to stay in scope during the call, since it owns the configuration passed as
            // a raw pointer. Missing rules and rules without a configuration are treated alike, as
            // null.
            self->refresh_upstreams(a && a->config ? a->config.get() : nullptr);
          },
      .copy_system_dns_servers =
          [weak] {
            if (auto self = weak.lock()) self->copy_system_servers();
          },
      .reset_dns_answer_cache =
          [weak] {
            if (auto self = weak.lock()) self->reset_answer_cache();
          },
  };
}

// ---------------------------------------------------------------- console

std::uint8_t DnsConsoleEngine::dns_zero_rtt_mode() {
  return static_cast<std::uint8_t>(d::dns_zero_rtt_mode());
}
// Unlike the usage figures and lookups below, the switches are not tied to a running engine, so
// they can be read and set while it is stopped.
void DnsConsoleEngine::set_dns_zero_rtt_mode(std::uint8_t mode) {
  d::set_dns_zero_rtt_mode(mode);
}
bool DnsConsoleEngine::dns_https_cut() {
  return d::dns_https_cut();
}
void DnsConsoleEngine::set_dns_https_cut(bool cut) {
  d::set_dns_https_cut(cut ? 1 : 0);
}

corvel::infra::console::MemInfo DnsConsoleEngine::dns_cache_usage() {
  // The returned value holds its own reference to the pipeline, so the state read below stays
  // alive even if the engine stops during the call.
  auto running = dns_running();
  if (!running || !running->pipeline) return BasicConsoleEngine::dns_cache_usage();
  const auto u = d::dns_cache_usage(*running->pipeline->state());
  return {u.capacity, u.entries, u.bytes_per_entry};
}

std::pair<corvel::infra::console::MemInfo, corvel::infra::console::MemInfo> DnsConsoleEngine::fakeip_usage() {
  auto running = dns_running();
  if (!running || !running->pipeline) return BasicConsoleEngine::fakeip_usage();
  const auto t = d::fake_ip_table_usage(*running->pipeline->state());
  return {{t[0].capacity, t[0].entries, t[0].bytes_per_entry},
          {t[1].capacity, t[1].entries, t[1].bytes_per_entry}};
}

namespace {
using LookupResult = std::pair<std::vector<asio::ip::address>, std::optional<std::string>>;
// Takes its arguments by value so that the coroutine frame owns them across suspension. The second
// half of the result is the error text, absent on success; an empty address list alone does not
// mean failure.
asio::awaitable<LookupResult> console_lookup(d::DnsContext ctx, std::string name, uint16_t type,
                                             bool per_query) {
  auto r = co_await d::resolve_name(std::move(ctx), std::move(name), type, per_query);
  if (!r) co_return LookupResult{{}, r.error().display()};
  co_return LookupResult{std::move(*r), std::nullopt};
}
}  // namespace

asio::awaitable<std::pair<std::vector<asio::ip::address>, std::optional<std::string>>>
DnsConsoleEngine::resolve_name(std::string name, bool aaaa, bool per_query) {
  // Kept in the coroutine frame for the entire lookup, which holds the pipeline and the runtime
  // alive until the answer is there.
  auto running = dns_running();
  if (!running || !running->pipeline || !running->runtime)
    co_return co_await BasicConsoleEngine::resolve_name(std::move(name), aaaa, per_query);
  const uint16_t type = aaaa ? tavo::dns::rtype::AAAA : tavo::dns::rtype::A;
  std::optional<std::string> failure;
  try {
    // Awaited in the command's task, which runs on a strand.
    co_return co_await console_lookup(running->pipeline->context(), std::move(name), type, per_query);
  } catch (const std::exception& e) {
    // Copied because the exception object ends with its handler. The console thus receives a
    // thrown error in the same form as an ordinary failed lookup: no addresses and a text.
    failure = e.what();
  }
  co_return LookupResult{{}, std::move(failure)};
}

namespace {

// The reply callback for traced datagrams: the query does its full work in the pipeline, trace
// records included, and only the final answer is thrown away.
asio::awaitable<void> drop_answer(d::Bytes) {
  co_return;
}

asio::awaitable<void> trace_dns_datagram(d::DnsContext ctx, d::Bytes query) {
  co_await d::dns_query_task(std::move(ctx), std::move(query), drop_answer);
}

// The trace's DNS-over-TCP responder: every complete message queued with the
// flow (each reserved against the heap budget while its buffer is made) is
// resolved with single-flight sharing and its answer framed back to the trace's
// local side, which keeps nothing; the connection then ends with a reset.
asio::awaitable<void> trace_dns_stream(d::DnsContext ctx, std::vector<std::uint8_t> queued,
                                       std::shared_ptr<corvel::infra::console::TraceObserver> observer) {
  corvel::infra::console::TraceDnsFramer framer;
  // Messages are resolved one after another, each awaited before the next starts. The list
  // returned by feed lives until the loop ends, so moving a message out of it across the await is
  // valid.
  for (auto& message : framer.feed(queued)) {
    auto answer = co_await d::resolve_shared(ctx, std::move(message));
    // One failed message does not end the flow: with three queued and the second unanswered, the
    // third is still resolved.
    if (!answer) continue;
    (void)corvel::infra::console::TraceDnsFramer::frame_answer(*answer);
  }
  // Reached after the last message, and also when the queue held no complete message, so the
  // observer hears of the end in that case too.
  observer->ended(true);
}

}  // namespace

void DnsConsoleEngine::dns_query_task(corvel::infra::console::FlowDescription flow,
                                      std::vector<std::uint8_t> datagram) {
  auto running = dns_running();
  if (!running || !running->pipeline || !running->runtime)
    return BasicConsoleEngine::dns_query_task(std::move(flow), std::move(datagram));
  // Returns at once; the task owns a context clone and the datagram. Its own strand keeps its
  // handlers from running concurrently on a runtime with several threads, and with `detached`
  // nobody receives its outcome.
  asio::co_spawn(asio::make_strand(running->runtime->executor()),
                 trace_dns_datagram(running->pipeline->context(), std::move(datagram)), asio::detached);
}

void DnsConsoleEngine::serve_trace_dns_tcp(corvel::infra::console::FlowDescription flow,
                                           std::shared_ptr<corvel::infra::console::TraceObserver> observer) {
  auto running = dns_running();
  if (!running || !running->pipeline || !running->runtime)
    return BasicConsoleEngine::serve_trace_dns_tcp(std::move(flow), std::move(observer));
  // Reported before the task is spawned. The task may run on another thread immediately, and its
  // ended() must not overtake this call.
  observer->connected();
  asio::co_spawn(
      asio::make_strand(running->runtime->executor()),
      trace_dns_stream(running->pipeline->context(), std::move(flow.initial_queue), std::move(observer)),
      asio::detached);
}

// ---------------------------------------------------------------- set-up

EngineDnsOptions engine_dns_options(corvel::infra::Hook<void(std::string_view kind, std::string_view message)> notify) {
  // The factory makes a new client at each call, while the one validator is shared by whoever
  // holds the options' pointer.
  return EngineDnsOptions{
      .notify = std::move(notify),
      .http_factory = [] { return d::make_h2_doh_client({}); },
      .validator = std::make_shared<d::TlsAnswerValidator>(),
  };
}

EngineDns make_engine_dns(const std::string& data_dir, EngineDnsOptions options) {
  corvel::log::install_as_log_backend();
  auto state = d::restore_dns_state(data_dir);
  EngineDns out;
  // The adapter takes its share of the fake-IP state here, before `state` is moved into the
  // pipeline below. After a failed restore it is still created, so callers get a non-null lookup
  // that finds nothing, while the state and pipeline stay null.
  out.fake_ips = std::make_shared<FakeIpAdapter>(state ? state->fake_ip : nullptr);
  if (state) {
    out.pipeline = std::make_shared<EngineDnsPipeline>(std::move(state), std::move(options));
    out.state = std::make_shared<LibraryDns>(out.pipeline);
  }
  return out;
}

std::shared_ptr<EngineDnsPipeline> engine_dns_pipeline(const std::shared_ptr<DnsState>& state) {
  // The cast gives null both for a null service and for another implementation of DnsState, so
  // callers need one test only.
  auto lib = std::dynamic_pointer_cast<LibraryDns>(state);
  return lib ? lib->pipeline() : nullptr;
}

}  // namespace corvel::lifecycle
