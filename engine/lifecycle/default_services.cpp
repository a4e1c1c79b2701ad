// The frame's own minimal services. The routing part keeps a catalogue of
// seven sections and a legacy route configuration with their files, projects a
// build from the "nodes" and "dns" sections, and applies builds; the others
// hold just enough state for the C interface to answer.
//
// Catalogue (MessagePack): {"v": n, "etags": {...}, "sections": {name: value}}.
//   nodes: {"local": [serial...], "across": [serial...]}, dns: {"pdns": text}.
// Legacy route configuration: {"local": [...], "across": [...], "pdns": text}.
// Rules payload (selection): a MessagePack map.
#include <algorithm>
#include <map>
#include <mutex>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/infra/base/log.hpp"
#include "engine/lifecycle/api_client.hpp"
#include "engine/lifecycle/infra_wiring.hpp"
#include "engine/lifecycle/services.hpp"
#include "engine/lifecycle/wire.hpp"
#include "lib/async/sync.hpp"

namespace corvel::core {

bool ChangeSet::any() const { return std::any_of(changed.begin(), changed.end(), [](bool b) { return b; }); }

std::string ChangeSet::names() const {
  std::string out;
  for (std::size_t i = 0; i < changed.size(); ++i) {
    if (!changed[i]) continue;
    if (!out.empty()) out += ",";
    out += kSectionNames[i];
  }
  return out;
}

namespace {

using corvel::infra::FileStore;

std::vector<std::string> text_list(const wire::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || v->kind != wire::Value::Kind::Array) return out;
  for (const auto& item : v->items) {
    if (auto t = item.text()) out.emplace_back(*t);
  }
  return out;
}

std::string text_of(const wire::Value* v) {
  if (v == nullptr) return {};
  if (auto t = v->text()) return std::string(*t);
  return {};
}

struct Catalog {
  std::map<std::string, Bytes> sections;  // encoded section values
  Bytes encode() const {
    wire::Writer w;
    w.map(2);
    w.str("v");
    w.uint(1);
    w.str("sections");
    w.map(static_cast<std::uint32_t>(sections.size()));
    for (const auto& [name, bytes] : sections) {
      w.str(name);
      w.bytes().insert(w.bytes().end(), bytes.begin(), bytes.end());
    }
    return w.take();
  }
  static std::optional<Catalog> decode(std::span<const std::uint8_t> bytes, std::string* error) {
    Catalog c;
    if (bytes.empty()) return c;  // an unchanged reply carries no sections
    auto r = wire::read(bytes);
    if (!r.value) {
      if (error) *error = r.error;
      return std::nullopt;
    }
    if (r.value->kind != wire::Value::Kind::Map) {
      if (error) *error = "invalid type: " + r.value->unexpected() + ", expected struct Catalog";
      return std::nullopt;
    }
    if (const auto* s = wire::find(*r.value, "sections")) {
      if (s->kind != wire::Value::Kind::Map) {
        if (error) *error = "invalid type: " + s->unexpected() + ", expected a map";
        return std::nullopt;
      }
      for (const auto& [k, v] : s->entries) {
        auto name = k.text();
        if (!name) continue;
        if (std::find(kSectionNames.begin(), kSectionNames.end(), *name) == kSectionNames.end()) continue;
        c.sections[std::string(*name)] = wire::encode(v);
      }
    }
    return c;
  }
  const Bytes* section(std::string_view name) const {
    auto it = sections.find(std::string(name));
    return it == sections.end() ? nullptr : &it->second;
  }
};

std::optional<Build> legacy_build(std::span<const std::uint8_t> bytes, std::string* error) {
  auto r = wire::read(bytes);
  if (!r.value) {
    if (error) *error = r.error;
    return std::nullopt;
  }
  if (r.value->kind != wire::Value::Kind::Map) {
    if (error) *error = "invalid type: " + r.value->unexpected() + ", expected struct RawRouteConfig";
    return std::nullopt;
  }
  Build b;
  b.local = text_list(wire::find(*r.value, "local"));
  b.across = text_list(wire::find(*r.value, "across"));
  b.pdns = text_of(wire::find(*r.value, "pdns"));
  b.dns_text = b.pdns;
  return b;
}

struct Legacy {
  Build build;
  Bytes raw;
};

class DefaultRouting final : public RoutingRules {
 public:
  explicit DefaultRouting(const std::string& dir)
      : route_bin_(*api::data_file_path(dir, "route.bin")),
        check_sum_(*api::data_file_path(dir, "check.sum")),
        catalog_bin_(*api::data_file_path(dir, "catalog.bin")),
        catalog_etag_(*api::data_file_path(dir, "catalog.etag")),
        catalog_seed_(*api::data_file_path(dir, "catalog.seed")) {
    route_config_ = route_bin_.load();
    if (auto sum = check_sum_.load()) route_etag_.assign(sum->begin(), sum->end());
    std::optional<Bytes> stored = catalog_bin_.load();
    if (!stored) stored = catalog_seed_.load();
    if (stored) {
      std::string ignore;
      if (auto c = Catalog::decode(*stored, &ignore)) catalog_ = std::move(*c);
    }
    if (auto e = catalog_etag_.load()) catalog_etag_text_.assign(e->begin(), e->end());
  }

  asio::awaitable<void> save_route_cache() override {
    std::lock_guard lock(mu_);
    if (route_config_) {
      route_bin_.save(*route_config_);
      check_sum_.save(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(route_etag_.data()),
                                                    route_etag_.size()));
    }
    co_return;
  }
  asio::awaitable<void> save_catalog() override {
    std::lock_guard lock(mu_);
    if (catalog_) save_catalog_locked();
    co_return;
  }
  asio::awaitable<std::string> catalog_etag() override {
    std::lock_guard lock(mu_);
    co_return catalog_ ? catalog_etag_text_ : std::string();
  }
  asio::awaitable<std::string> route_etag() override {
    std::lock_guard lock(mu_);
    co_return route_etag_;
  }
  asio::awaitable<bool> catalog_is_empty() override {
    std::lock_guard lock(mu_);
    co_return !catalog_ || catalog_->sections.empty();
  }

  std::variant<DecodedReply, std::string> decode_route_reply(const RouteReply& reply) override {
    std::string error;
    if (reply.protocol_current) {
      auto c = Catalog::decode(reply.body, &error);
      if (!c) return error;
      return DecodedReply{false, std::make_shared<const Catalog>(std::move(*c))};
    }
    auto b = legacy_build(reply.body, &error);
    if (!b) return error;
    return DecodedReply{true, std::make_shared<const Legacy>(Legacy{std::move(*b), reply.body})};
  }

  asio::awaitable<std::optional<ChangeSet>> merge_catalog(const DecodedReply& reply, const std::string& etag) override {
    std::lock_guard lock(mu_);
    if (etag.empty()) co_return std::nullopt;
    const auto& incoming = *static_cast<const Catalog*>(reply.record.get());
    if (!catalog_) catalog_ = Catalog{};
    ChangeSet changes;
    for (std::size_t i = 0; i < kSectionNames.size(); ++i) {
      const Bytes* now = incoming.section(kSectionNames[i]);
      if (!now) continue;
      const Bytes* before = catalog_->section(kSectionNames[i]);
      if (!before || *before != *now) {
        changes.changed[i] = true;
        catalog_->sections[kSectionNames[i]] = *now;
      }
    }
    catalog_etag_text_ = etag;
    co_return changes;
  }

  asio::awaitable<Build> merge_legacy(const DecodedReply& reply, const std::string& etag) override {
    const auto& legacy = *static_cast<const Legacy*>(reply.record.get());
    std::lock_guard lock(mu_);
    route_config_ = legacy.raw;
    route_etag_ = etag;
    co_return legacy.build;
  }

  asio::awaitable<std::optional<Build>> cached_route_build() override {
    std::lock_guard lock(mu_);
    if (!route_config_) co_return std::nullopt;
    std::string ignore;
    co_return legacy_build(*route_config_, &ignore);
  }

  asio::awaitable<std::variant<Build, std::string>> project(std::span<const std::uint8_t> payload,
                                                           std::optional<std::uint64_t>) override {
    using R = std::variant<Build, std::string>;
    auto sel = wire::read(payload);
    if (!sel.value || sel.value->kind != wire::Value::Kind::Map) co_return R(std::string("selection unparsable"));
    std::lock_guard lock(mu_);
    if (!catalog_) co_return R(std::string("catalog missing"));
    for (const char* needed : {"nodes", "apps", "dns"}) {
      if (!catalog_->section(needed)) co_return R(fmt::format("catalog lacks section {}", needed));
    }
    Build b;
    auto nodes = wire::read(*catalog_->section("nodes"));
    auto dns = wire::read(*catalog_->section("dns"));
    if (nodes.value) {
      b.local = text_list(wire::find(*nodes.value, "local"));
      b.across = text_list(wire::find(*nodes.value, "across"));
    }
    if (dns.value) b.pdns = text_of(wire::find(*dns.value, "pdns"));
    b.dns_text = b.pdns;
    co_return R(std::move(b));
  }

  asio::awaitable<void> rebuild(const Build& build, bool, bool) override {
    std::lock_guard lock(mu_);
    current_.store(std::make_shared<const Build>(build));
    local_ = build.local;
    across_ = build.across;
    applied_ = true;
    co_return;
  }
  asio::awaitable<void> rebuild_cache() override { co_return; }
  std::shared_ptr<const Build> current_build() override { return current_.load(); }
  asio::awaitable<std::optional<std::string>> applied_dns_text() override {
    std::lock_guard lock(mu_);
    co_return applied_dns_;
  }
  asio::awaitable<void> set_applied_dns_text(std::string text) override {
    std::lock_guard lock(mu_);
    applied_dns_ = std::move(text);
    co_return;
  }

  bool has_applied_rules() override { return applied_.load(); }
  bool has_preferred_group() override { return false; }
  asio::awaitable<bool> probe_preferred_group() override { co_return false; }
  AutoSelectedNodes current_auto_nodes() override {
    std::lock_guard lock(mu_);
    AutoSelectedNodes n;
    if (!applied_) return n;
    if (!local_.empty()) n.local = local_.front();
    if (!across_.empty()) n.across = across_.front();
    return n;
  }
  bool route_next() override {
    std::lock_guard lock(mu_);
    if (local_.size() < 2) return false;
    std::rotate(local_.begin(), local_.begin() + 1, local_.end());
    return true;
  }
  void optimize(const OptimizeNodeSelect& select, bool) override {
    std::lock_guard lock(mu_);
    auto pick = [](std::vector<std::string>& list, const std::optional<std::string>& node) {
      if (!node) return;
      auto it = std::find(list.begin(), list.end(), *node);
      if (it != list.end()) std::rotate(list.begin(), it, it + 1);
    };
    pick(local_, select.local);
    pick(across_, select.across);
  }

 private:
  void save_catalog_locked() {
    catalog_bin_.save(catalog_->encode());
    catalog_etag_.save(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(catalog_etag_text_.data()), catalog_etag_text_.size()));
  }

  std::mutex mu_;
  FileStore route_bin_, check_sum_, catalog_bin_, catalog_etag_, catalog_seed_;
  std::optional<Bytes> route_config_;
  std::string route_etag_;
  std::optional<Catalog> catalog_;
  std::string catalog_etag_text_;
  std::optional<std::string> applied_dns_;
  std::atomic<std::shared_ptr<const Build>> current_;
  std::vector<std::string> local_, across_;
  std::atomic<bool> applied_{false};
};

class DefaultDns final : public DnsState {
 public:
  void set_upstreams(std::vector<asio::ip::udp::endpoint> servers) override {
    std::lock_guard lock(mu_);
    servers_ = std::move(servers);
  }
  std::vector<asio::ip::udp::endpoint> upstreams() const override {
    std::lock_guard lock(mu_);
    return servers_;
  }
  asio::awaitable<void> save_state() override { co_return; }
  void sweep_inflight() override {}
  asio::awaitable<void> run_fake_ip_cleanup(tavo::async::CancelToken token) override {
    co_await token.cancelled();
  }

 private:
  mutable std::mutex mu_;
  std::vector<asio::ip::udp::endpoint> servers_;
};

class DefaultDataplane final : public Dataplane {
 public:
  void dispatch_packet(std::span<const std::uint8_t>) override { packets_.fetch_add(1); }
  asio::awaitable<std::optional<std::string>> fproxy_start(std::uint16_t port) override {
    std::lock_guard lock(mu_);
    running_ = true;
    co_return std::nullopt;
  }
  asio::awaitable<void> fproxy_stop() override {
    std::lock_guard lock(mu_);
    running_ = false;
    co_return;
  }
  asio::awaitable<std::optional<std::pair<bool, bool>>> fproxy_status() override {
    std::lock_guard lock(mu_);
    if (!running_) co_return std::nullopt;
    co_return std::make_pair(false, false);
  }
  void sys_check_timeouts() override {}
  void reset_reclaim_counts() override {}
  void set_mesh_route(std::shared_ptr<const void> ctx) override { mesh_.store(std::move(ctx)); }

 private:
  std::atomic<std::uint64_t> packets_{0};
  std::mutex mu_;
  bool running_ = false;
  std::atomic<std::shared_ptr<const void>> mesh_;
};

class DefaultProxy final : public ProxyClients {
 public:
  std::optional<Bytes> take_traffic_report() override { return std::nullopt; }
  void merge_traffic_map(std::span<const std::uint8_t>) override {}
  std::pair<std::uint64_t, std::uint64_t> traffic_bytes() override { return {0, 0}; }
  void reset_traffic_bytes() override {}
};

class DefaultMesh final : public Mesh {
 public:
  std::shared_ptr<const void> new_mesh_context() override { return std::make_shared<const int>(0); }
  asio::awaitable<void> run_driver(std::shared_ptr<const void>, tavo::async::CancelToken token,
                                   std::shared_ptr<MeshCells>) override {
    // Without a mesh control plane the driver stays registering until stopped.
    co_await token.cancelled();
  }
};

std::mutex g_factory_mu;
ServicesFactory g_factory;

}  // namespace

asio::awaitable<std::variant<Services, std::string>> make_default_services(ServicesContext ctx) {
  Services s;
  s.routing = std::make_shared<DefaultRouting>(ctx.data_dir);
  s.dns = std::make_shared<DefaultDns>();
  s.dataplane = std::make_shared<DefaultDataplane>();
  s.proxy = std::make_shared<DefaultProxy>();
  s.health = make_registry_health();
  s.mesh = std::make_shared<DefaultMesh>();
  s.console = make_infra_console();
  co_return s;
}

void set_services_factory(ServicesFactory factory) {
  std::lock_guard lock(g_factory_mu);
  g_factory = std::move(factory);
}

ServicesFactory services_factory() {
  std::lock_guard lock(g_factory_mu);
  if (g_factory) return g_factory;
  return [](ServicesContext ctx) { return make_default_services(std::move(ctx)); };
}

}  // namespace corvel::core
