// The engine's services: routing on the rules library, DNS state on the DNS
// library, the dataplane, the infrastructure's health statistics and console,
// and the mesh; the proxy clients answer as a subsystem that holds nothing
// (and refuses what it cannot do) until it plugs in.
#include <fmt/format.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <map>
#include <mutex>

#include "engine/infra/base/log.hpp"
#include "engine/lifecycle/dataplane_wiring.hpp"
#include "engine/lifecycle/dns_wiring.hpp"
#include "engine/lifecycle/engine.hpp"
#include "engine/lifecycle/infra_wiring.hpp"
#include "engine/lifecycle/mesh_wiring.hpp"
#include "engine/lifecycle/params.hpp"
#include "engine/lifecycle/rules_routing.hpp"
#include "engine/lifecycle/services.hpp"
#include "engine/proxy/client.hpp"
#include "engine/proxy/settings.hpp"

namespace corvel::lifecycle {

bool ChangeSet::any() const {
  return std::any_of(changed.begin(), changed.end(), [](bool b) { return b; });
}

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
  void merge_traffic_map(std::span<const std::uint8_t> report) override {
    corvel::proxy::merge_traffic_map(report);
  }
  std::pair<std::uint64_t, std::uint64_t> traffic_bytes() override { return corvel::proxy::traffic_bytes(); }
  void reset_traffic_bytes() override { corvel::proxy::reset_traffic_bytes(); }
};

std::mutex g_factory_mu;
ServicesFactory g_factory;

}  // namespace

asio::awaitable<std::variant<Services, std::string>> make_default_services(ServicesContext ctx) {
  Services s;
  // The catalogue seed the host side left is taken over first, before the DNS
  // answer cache and the synthetic addresses are restored.
  auto catalog = open_catalog_store(ctx.data_dir);
  catalog->take_over_seed();
  // Without its DNS state the engine cannot answer a query: creation fails
  // ("create: failed to build netstack: ...") rather than run without it.
  auto dns = make_engine_dns(ctx.data_dir, engine_dns_options(ctx.notify));
  if (!dns.state) co_return std::string("the DNS state could not be restored");
  s.dns = dns.state;
  std::optional<std::string> authorization;
  for (const auto& [name, value] : ctx.headers)
    if (name == "authorization") authorization = value;
  RulesRoutingOptions options{
      .auto_notify = [notify = ctx.notify](std::string_view m) { notify("auto", m); },
      .fake_ips = dns.fake_ips,
      .dns = dns.pipeline,
      .authorization_header = std::move(authorization),
      .executor = ctx.executor,
  };
  corvel::proxy::set_proxy_settings(engine_params()->proxy);
  s.routing = make_rules_routing(ctx.data_dir, std::move(catalog), ctx.request_partial_rebuild, std::move(options));
  // From here on the context carries the routing's engine context: the services
  // that route flows are built after this point.
  ctx.engine_context = s.routing->engine_context();
  corvel::dataplane::DataplaneOptions dataplane{
      .this_machine = corvel::dataplane::is_this_machine,
      .executor = ctx.executor,
      .deliver_packets = ctx.deliver_packets,
      .engine = ctx.engine_context,
      .dns = [pipeline = dns.pipeline]() -> std::optional<corvel::dns::DnsContext> { return pipeline->context(); },
  };
  if (const auto params = engine_params();
      !params->fproxy_username.empty() || !params->fproxy_password.empty())
    dataplane.socks5.credentials =
        corvel::dataplane::socks5::Credentials{params->fproxy_username, params->fproxy_password};
  s.dataplane = make_engine_dataplane(std::move(dataplane));
  s.proxy = std::make_shared<ProxyTraffic>();
  s.health = make_registry_health();
  auto& clock = engine_clock();
  s.mesh = make_engine_mesh(MeshWiringOptions{
      .executor = ctx.executor,
      .clock = clock,
      .notify = ctx.notify,
      .routing = s.routing,
      .engine_context = ctx.engine_context,
      .transports = make_transports(ctx.executor, clock),
      .own_ports =
          [dataplane = std::weak_ptr<Dataplane>(s.dataplane)] {
            std::vector<std::uint16_t> ports{console_port()};
            if (auto d = dataplane.lock())
              if (auto p = d->fproxy_port()) ports.push_back(*p);
            return ports;
          },
      .settings = engine_params()->mesh,
      .address = ctx.address,
  });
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
