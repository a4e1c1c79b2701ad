// The engine's services: routing on the rules library, DNS state on the DNS
// library, the dataplane, the infrastructure's health statistics and console;
// the proxy clients and mesh answer as subsystems that hold nothing (and
// refuse what they cannot do) until they plug in.
#include <algorithm>
#include <map>
#include <mutex>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "engine/infra/base/log.hpp"
#include "engine/lifecycle/dataplane_wiring.hpp"
#include "engine/lifecycle/dns_wiring.hpp"
#include "engine/lifecycle/infra_wiring.hpp"
#include "engine/lifecycle/params.hpp"
#include "engine/lifecycle/rules_routing.hpp"
#include "engine/lifecycle/services.hpp"
#include "engine/proxy/client.hpp"
#include "engine/proxy/settings.hpp"

namespace corvel::lifecycle {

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

// The proxy clients' process-wide traffic counters.
class ProxyTraffic final : public ProxyClients {
 public:
  std::optional<Bytes> take_traffic_report() override { return corvel::proxy::take_traffic_snapshot(); }
  void merge_traffic_map(std::span<const std::uint8_t> report) override { corvel::proxy::merge_traffic_map(report); }
  std::pair<std::uint64_t, std::uint64_t> traffic_bytes() override { return corvel::proxy::traffic_bytes(); }
  void reset_traffic_bytes() override { corvel::proxy::reset_traffic_bytes(); }
};

class DefaultMesh final : public Mesh {
 public:
  std::shared_ptr<const void> new_mesh_context(api::Headers, std::vector<Endpoint>,
                                               std::shared_ptr<corvel::rules::ClientFactory>) override {
    return std::make_shared<const int>(0);
  }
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
  // Without its DNS state the engine cannot answer a query: creation fails
  // ("create: failed to build netstack: ...") rather than run without it.
  auto dns = make_engine_dns(ctx.data_dir, EngineDnsOptions{ctx.notify, nullptr, nullptr});
  if (!dns.state) co_return std::string("the DNS state could not be restored");
  s.dns = dns.state;
  RulesRoutingOptions options;
  options.fake_ips = dns.fake_ips;
  options.dns = dns.pipeline;
  if (auto notify = ctx.notify) options.auto_notify = [notify](std::string_view m) { notify("auto", m); };
  for (const auto& [name, value] : ctx.headers)
    if (name == "authorization") options.authorization_header = value;
  options.executor = ctx.executor;
  corvel::proxy::set_proxy_settings(engine_params()->proxy);
  s.routing = make_rules_routing(ctx.data_dir, std::move(options));
  // From here on the context carries the routing's engine context: the services
  // that route flows are built after this point.
  ctx.engine_context = s.routing->engine_context();
  corvel::dataplane::DataplaneOptions dataplane;
  dataplane.executor = ctx.executor;
  dataplane.deliver_packets = ctx.deliver_packets;
  dataplane.engine = ctx.engine_context;
  dataplane.dns = [pipeline = dns.pipeline]() -> std::optional<corvel::dns::DnsContext> {
    if (!pipeline) return std::nullopt;
    return pipeline->context();
  };
  if (const auto params = engine_params(); !params->fproxy_username.empty() || !params->fproxy_password.empty())
    dataplane.socks5.credentials = corvel::dataplane::socks5::Credentials{params->fproxy_username,
                                                                           params->fproxy_password};
  s.dataplane = make_engine_dataplane(std::move(dataplane));
  s.proxy = std::make_shared<ProxyTraffic>();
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

}  // namespace corvel::lifecycle
