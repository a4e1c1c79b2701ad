// Routing services on the rules library; each rule application builds the
// proxy-client groups of the proxy subsystem.
#include "engine/lifecycle/rules_routing.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "engine/infra/base/log.hpp"
#include "engine/infra/base/settings.hpp"
#include "engine/infra/memory/memory_model.hpp"
#include "engine/lifecycle/dns_wiring.hpp"
#include "engine/proxy/factory.hpp"
#include "engine/proxy/records.hpp"
#include "engine/rules/rules.hpp"

namespace corvel::lifecycle {
namespace {

namespace r = corvel::rules;

// The engine's timer lines for a name the timer owns.
struct NamedTimer {
  // watch reads the member name, not the parameter, so name must stay declared above it: members
  // are built in declaration order, and swapping the two would hand watch a string that does not
  // exist yet.
  explicit NamedTimer(std::string n) : name(std::move(n)), watch(name) {}
  std::string name;
  corvel::log::TimerWatch watch;
};

// Each view is copied into an owned string, so the result stays valid after the configuration that
// list belongs to is gone.
std::vector<std::string> texts(const r::TextList& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& t : list) out.emplace_back(t.view());
  return out;
}

// The single place where a Build is made from a configuration. config.pdns becomes the rule text,
// while dns_text comes from the caller: project passes the catalogue's text, the two route-cache
// paths pass the same pdns again. Both count in Build::dns_equal. The encoded bytes are what
// rebuild later decodes, so the two sides must stay able to read each other.
Build build_of(const r::RawRouteConfig& config, std::string dns_text) {
  Build b;
  b.local = texts(config.local);
  b.across = texts(config.across);
  b.pdns = config.pdns.str();
  b.dns_text = std::move(dns_text);
  b.config = r::encode_route_config(config, r::Layout::Map);
  return b;
}

// Copies the live entries, keeping their order of use (the newest ends newest).
template <class Cache>
void copy_entries(const std::shared_ptr<Cache>& from, Cache& to) {
  // A state without this cache leaves the target empty.
  if (!from) return;
  auto entries = from->entries();
  // The list is walked backwards so that the oldest entry goes in first. With entries C, B, A,
  // where C is the newest, the inserts run A, B, C and C is again the last one used.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) to.insert(it->first, std::move(it->second));
}

}  // namespace

r::RebuildHooks engine_rebuild_hooks(EngineDnsPipeline& dns, const r::AppliedRulesCell& applied) {
  // The lambda keeps a reference to the cell and loads it at each call, so the DNS hooks see the
  // rules applied at that moment rather than those present now. The cell must therefore outlive
  // the returned hooks.
  auto from_dns = dns.rebuild_hooks([&applied] { return applied.load(); });
  return r::RebuildHooks{
      .pressure_level = [] { return static_cast<int>(corvel::infra::memory::pressure_level()); },
      .refresh_dns_upstreams = std::move(from_dns.refresh_dns_upstreams),
      .copy_system_dns_servers = std::move(from_dns.copy_system_dns_servers),
      .reset_dns_answer_cache = std::move(from_dns.reset_dns_answer_cache),
      .start_timer = [](const std::string& name) -> std::shared_ptr<void> {
        // The holder sees only a void pointer, but the shared pointer remembers the real type, so
        // dropping the last copy still destroys the NamedTimer and ends its watch.
        return std::make_shared<NamedTimer>(name);
      },
      .clock = tavo::async::system_clock(),
  };
}

namespace {

// A reply passes through decode_route_reply, then merge_catalog or merge_legacy; project,
// merge_legacy and cached_route_build yield a Build, and rebuild applies it. Rebuilds publish
// through applied_ and context_, which the query methods read as snapshots, so a query during a
// rebuild works on whichever state it loaded.
class RulesRouting final : public RoutingRules {
 public:
  // Initialisation follows the order of the fields, not of this list. hooks_ dereferences
  // options_.dns and binds applied_, and selector_ is given applied_ too, so options_ and applied_
  // have to be declared before them.
  RulesRouting(const std::string& dir, std::shared_ptr<r::CatalogStore> catalog,
               corvel::infra::Hook<void()> request_partial_rebuild, RulesRoutingOptions options)
      : options_(std::move(options)),
        catalog_(std::move(catalog)),
        hooks_(engine_rebuild_hooks(*options_.dns, applied_)),
        selector_(applied_, std::move(request_partial_rebuild)),
        builder_(corvel::proxy::make_client_factory_builder(options_.executor)) {
    auto store = std::make_shared<r::PosixFileStore>();
    route_ = r::RouteCache::load_route_cache_at_create(r::data_file_path(store, dir, r::kRouteFile),
                                                       r::data_file_path(store, dir, r::kCheckSumFile));
    context_ = r::restore_routing_state(options_.fake_ips, corvel::proxy::pseudo_host_names());
    // context_ is null until the line above has run, so the pipeline can only be attached here.
    options_.dns->attach_routing(context_);
  }

  std::shared_ptr<r::EngineContext> engine_context() override { return context_; }
  std::shared_ptr<r::ClientFactory> current_client_manager() override { return applied_.current_rules(); }

  asio::awaitable<void> save_route_cache() override {
    co_await route_->save_route_state();
  }
  asio::awaitable<void> save_catalog() override {
    co_await catalog_->save();
  }
  asio::awaitable<std::string> catalog_etag() override { co_return catalog_->catalog_result_option(); }
  asio::awaitable<std::string> route_etag() override { co_return (co_await route_->route_cache_etag()).first; }
  asio::awaitable<bool> catalog_is_empty() override {
    co_return co_await catalog_->with_catalog([](const r::Catalog& c) { return r::catalog_is_empty(c); });
  }

  // The legacy flag is also the type tag of the untyped record: false means CatalogSections, true
  // means RawRouteConfig. The merge methods cast on the strength of it, so flag and record type
  // must change together. The string alternative carries the decoder's error text.
  std::variant<DecodedReply, std::string> decode_route_reply(const RouteReply& reply) override {
    // Only the current protocol gives an empty body this meaning; an empty legacy body still goes
    // to the decoder.
    if (reply.protocol_current && reply.body.empty()) {
      // An unchanged reply carries no sections.
      return DecodedReply{false, std::make_shared<const r::CatalogSections>()};
    }
    auto decoded = r::decode_route_reply(reply.body, reply.protocol_current);
    if (auto* e = std::get_if<r::RouteReplyDecodeError>(&decoded)) return e->text;
    if (auto* s = std::get_if<r::CatalogSections>(&decoded))
      return DecodedReply{false, std::make_shared<const r::CatalogSections>(std::move(*s))};
    return DecodedReply{
        true, std::make_shared<const r::RawRouteConfig>(std::get<r::RawRouteConfig>(std::move(decoded)))};
  }

  asio::awaitable<std::optional<ChangeSet>> merge_catalog(const DecodedReply& reply,
                                                          const std::string& etag) override {
    // This test must precede the cast below, which would misread a legacy record as catalogue
    // sections.
    if (reply.legacy || !reply.record) co_return std::nullopt;
    const auto& sections = *static_cast<const r::CatalogSections*>(reply.record.get());
    // The etag held before the merge is copied, so the value passed as base stays fixed while the
    // coroutine is suspended.
    const std::string base = catalog_->catalog_result_option();
    auto flags = co_await catalog_->merge_catalog_reply(sections, base, etag);
    if (!flags) co_return std::nullopt;
    ChangeSet changes;
    // Bounded by both sizes: if five flags came back, sections 0 to 4 are set and 5 and 6 keep
    // their initial false.
    for (std::size_t i = 0; i < changes.changed.size() && i < flags->size(); ++i)
      changes.changed[i] = (*flags)[i];
    co_return changes;
  }

  asio::awaitable<Build> merge_legacy(const DecodedReply& reply, const std::string& etag) override {
    std::optional<r::RawRouteConfig> config;
    // The record is shared and const, so the configuration is copied before being moved into the
    // merge. A reply that is not legacy, or has no record, leaves config empty and the merge
    // receives only the etag.
    if (reply.legacy && reply.record) config = *static_cast<const r::RawRouteConfig*>(reply.record.get());
    auto merged = co_await route_->merge_route_cache(std::move(config), etag);
    co_return build_of(merged.config, merged.config.pdns.str());
  }

  asio::awaitable<std::optional<Build>> cached_route_build() override {
    auto cached = co_await route_->current();
    // A placeholder etag means there is no cached route to build from, so the caller gets nothing
    // instead of a Build of placeholder content.
    if (r::route_etag_is_placeholder(cached)) co_return std::nullopt;
    co_return build_of(cached.config, cached.config.pdns.str());
  }

  // payload is a view and the coroutine does not copy it, so the caller must keep the bytes alive
  // until the awaitable has finished.
  asio::awaitable<std::variant<Build, std::string>> project(std::span<const std::uint8_t> payload,
                                                            std::optional<std::uint64_t> device_id) override {
    using R = std::variant<Build, std::string>;
    auto selection = r::decode_catalog(payload);
    if (!selection) co_return R(std::string("selection unparsable"));
    // The projection and its DNS text are taken within one with_catalog call, so both come from
    // the same catalogue. Capturing by reference works because this frame, which owns selection,
    // waits for the call to end.
    co_return co_await catalog_->with_catalog([&](const r::Catalog& c) -> R {
      auto projection = r::apply_catalog(c, *selection, device_id);
      if (auto* e = std::get_if<r::AutoNodesError>(&projection)) return R(e->debug_text());
      return R(build_of(std::get<r::RawRouteConfig>(projection), r::catalog_pdns_text(c, *selection)));
    });
  }

  // A configuration that does not decode is logged and dropped before any step runs, leaving the
  // applied rules and the current build as they were. The build is held by reference across the
  // suspension, so the caller must keep it alive.
  asio::awaitable<void> rebuild(const Build& build, RebuildSteps steps) override {
    auto decoded = r::decode_route_config(build.config);
    if (!decoded) {
      CORVEL_ERROR("corvel_core::network::routing", "rebuild: unusable route configuration: {}",
                   decoded.error);
      co_return;
    }
    co_await run_rebuild(std::move(*decoded.value), std::move(steps));
    // Stored only after the rebuild has completed: until then, or if it throws, current_build
    // still gives the previous build.
    current_.store(std::make_shared<const Build>(build));
  }
  // The console's override has replaced the API client itself before this.
  asio::awaitable<void> rebuild_config(const r::RawRouteConfig& config, RebuildSteps steps) override {
    co_await run_rebuild(config, std::move(steps));
  }
  std::shared_ptr<const r::RawRouteConfig> applied_config() override {
    // Loaded once, so the null test and the read concern the same rules even if a rebuild swaps
    // them in between.
    auto applied = applied_.load();
    return applied ? applied->config : nullptr;
  }
  asio::awaitable<void> rebuild_cache() override {
    // The namespace prefix is needed: a bare rebuild_cache would find this member first.
    r::rebuild_cache(*context_, applied_, false, hooks_);
    co_return;
  }
  std::shared_ptr<const Build> current_build() override { return current_.load(); }
  // The applied rule text lives in the catalogue (catalog.bin), so the first
  // apply after a start can tell whether the DNS side is unchanged.
  asio::awaitable<std::optional<std::string>> applied_dns_text() override {
    // The optional is filled even when the stored text is empty, so callers have to compare the
    // text and not merely test for a value.
    co_return co_await catalog_->with_catalog(
        [](r::Catalog& c) { return std::optional<std::string>(c.applied_rule_text.str()); });
  }
  asio::awaitable<void> set_applied_dns_text(std::string text) override {
    co_await catalog_->with_catalog([&](r::Catalog& c) { c.applied_rule_text = r::Text(text); });
  }

  bool has_applied_rules() override { return applied_.load() != nullptr; }
  bool has_preferred_group() override {
    auto factory = applied_.current_rules();
    return factory && factory->preferred_group();
  }
  asio::awaitable<bool> probe_preferred_group() override {
    // The factory stays in the coroutine frame during the probe, so a rebuild that replaces the
    // applied rules meanwhile does not take it away. Without rules or a preferred group the answer
    // is false and nothing is probed.
    auto factory = applied_.current_rules();
    auto group = factory ? factory->preferred_group() : nullptr;
    co_return group&& co_await group->probe_connectivity();
  }
  AutoSelectedNodes current_auto_nodes() override {
    auto out = selector_.current_auto_nodes();
    // Sorted by the text of the name, character by character, so "node10" comes before "node2".
    std::sort(out.service.begin(), out.service.end(),
              [](const auto& a, const auto& b) { return a.first.view() < b.first.view(); });
    return out;
  }
  bool route_next(bool from_console) override { return selector_.route_next(from_console) != 0; }
  // The reap: the routing caches give their memory back (the one without
  // expiry is emptied, both run their upkeep), then the route configuration
  // and the catalogue go to disk.
  asio::awaitable<void> relieve_caches() override {
    // The local pointer keeps this state and its caches alive throughout, even if a rebuild or
    // resize publishes another one.
    if (auto state = context_->routing_state.load()) {
      if (state->domain_cache) state->domain_cache->invalidate_all();
      if (state->name2ip_cache) state->name2ip_cache->run_pending_maintenance();
      if (state->domain_cache) state->domain_cache->run_pending_maintenance();
    }
    co_await route_->evict();
    co_await catalog_->evict();
  }
  std::pair<CacheFigures, CacheFigures> routing_cache_figures() override {
    std::pair<CacheFigures, CacheFigures> out;
    // Figures stay at zero for a cache that is missing, and for both when no state has been
    // published.
    if (auto state = context_->routing_state.load()) {
      if (state->domain_cache)
        out.first = {state->domain_cache->capacity(), state->domain_cache->entry_count()};
      if (state->name2ip_cache)
        out.second = {state->name2ip_cache->capacity(), state->name2ip_cache->entry_count()};
    }
    return out;
  }
  // Returns true only when a new state was published; no state at all gives false, like a capacity
  // already in place. If just one cache differs, say 500 and 1000 with 1000 requested, both are
  // built anew and published together.
  bool resize_caches(std::size_t capacity) override {
    for (;;) {
      auto loaded = context_->routing_state.load();
      if (!loaded) return false;
      const bool domain_ok = loaded->domain_cache && loaded->domain_cache->capacity() == capacity;
      const bool name2ip_ok = loaded->name2ip_cache && loaded->name2ip_cache->capacity() == capacity;
      if (domain_ok && name2ip_ok) return false;
      // The published state is const and may be in use by readers, so a copy is changed instead.
      // Everything but the two caches carries over.
      auto next = std::make_shared<r::RoutingState>(*loaded);
      next->name2ip_cache = r::new_routing_cache(capacity, &hooks_.clock);
      next->domain_cache = r::new_routing_cache_plain(capacity, &hooks_.clock);
      copy_entries(loaded->name2ip_cache, *next->name2ip_cache);
      copy_entries(loaded->domain_cache, *next->domain_cache);
      std::shared_ptr<const r::RoutingState> expected = loaded;
      // Publishes only if the state is still the one copied from. A plain store could overwrite a
      // state that a rebuild published in the meantime; on failure the loop starts again from that
      // newer state.
      if (context_->routing_state.compare_exchange_strong(expected,
                                                          std::shared_ptr<const r::RoutingState>(next)))
        return true;
      CORVEL_WARN("corvel_core::network::routing",
                  "resize accel caches: routing cache was rebuilt concurrently, retrying");
    }
  }
  void optimize(const OptimizeNodeSelect& select, bool auto_flag, bool from_console) override {
    selector_.optimize(select, auto_flag ? 1 : 0, from_console);
  }

 private:
  // The one routing rebuild sequence (rules::rebuild_routing) with the
  // engine's steps added to the DNS side's hooks.
  asio::awaitable<void> run_rebuild(r::RawRouteConfig config, RebuildSteps steps) {
    const r::RebuildCallerSteps calls{
        .refresh_api_client = std::move(steps.refresh_api_client),
        .restart_runtime_report = std::move(steps.restart_runtime_report),
        .spawn_persist_state_task = std::move(steps.spawn_persist_state),
    };
    r::RebuildInputs in{
        .authorization_header = options_.authorization_header,
        .builder = *builder_,
        .notifier = options_.auto_notify,
    };
    // Read at each rebuild, so a changed setting takes effect with the next one. With nothing
    // stored, the default of RebuildInputs stands. The cast cuts fractions: 2.9 seconds become 2.
    if (auto stored = corvel::infra::EngineSettings::global().load_client_duration())
      in.client_duration = std::chrono::duration_cast<std::chrono::seconds>(*stored);
    co_await r::rebuild_routing(*context_, applied_, selector_, std::move(config), steps.keep_names,
                                steps.reuse, in, hooks_, calls);
  }

  RulesRoutingOptions options_;
  std::shared_ptr<r::RouteCache> route_;
  std::shared_ptr<r::CatalogStore> catalog_;
  std::shared_ptr<r::EngineContext> context_;
  // hooks_ and selector_ refer to this cell, so it is declared before them and destroyed after
  // them.
  r::AppliedRulesCell applied_;
  r::RebuildHooks hooks_;
  r::NodeSelector selector_;
  std::shared_ptr<r::ClientFactoryBuilder> builder_;
  // Null until the first successful rebuild; rebuild_config leaves it alone.
  std::atomic<std::shared_ptr<const Build>> current_;
};

}  // namespace

std::shared_ptr<r::CatalogStore> open_catalog_store(const std::string& data_dir) {
  corvel::log::install_as_log_backend();
  auto store = std::make_shared<r::PosixFileStore>();
  return r::CatalogStore::load_catalog_at_create(r::data_file_path(store, data_dir, r::kCatalogFile),
                                                 r::data_file_path(store, data_dir, r::kCatalogEtagFile),
                                                 r::data_file_path(store, data_dir, r::kCatalogSeedFile));
}

std::shared_ptr<RoutingRules> make_rules_routing(const std::string& data_dir,
                                                 std::shared_ptr<r::CatalogStore> catalog,
                                                 corvel::infra::Hook<void()> request_partial_rebuild,
                                                 RulesRoutingOptions options) {
  corvel::log::install_as_log_backend();
  // Checked before construction because the constructor dereferences the pipeline already while
  // initialising hooks_.
  if (!options.dns) throw std::invalid_argument("routing: no DNS pipeline");
  if (!catalog) throw std::invalid_argument("routing: no catalogue store");
  return std::make_shared<RulesRouting>(data_dir, std::move(catalog), std::move(request_partial_rebuild),
                                        std::move(options));
}

ServicesFactory engine_services_factory() {
  // The lambda is a plain function, not a coroutine: it moves ctx into the by-value parameter of
  // make_default_services, whose own frame then keeps it.
  return [](ServicesContext ctx) { return make_default_services(std::move(ctx)); };
}

}  // namespace corvel::lifecycle
