// The DNS side of the engine services on the DNS library: fake-IP tables and
// answer cache restored from the data directory at create and saved at
// destroy, the periodic fake-IP clean and the in-flight sweep, the lookup of
// synthetic destinations the routing uses, and the engine's DNS pipeline
// context with its router over the routing state, its proxy groups, its event
// sink and the upstream configuration installed at every routing rebuild.
#pragma once

#include <asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dns/pipeline.hpp"
#include "engine/infra/base/hook.hpp"
#include "engine/infra/console/engine.hpp"
#include "engine/lifecycle/services.hpp"
#include "engine/rules/applied_rules.hpp"
#include "engine/rules/rebuild.hpp"
#include "engine/rules/route_decision.hpp"
#include "lib/async/runtime.hpp"

namespace corvel::lifecycle {

// Each is required (a null validator is refused).
struct EngineDnsOptions {
  // The engine's event notifier (kind, message): app visits go out as "visit".
  corvel::infra::Hook<void(std::string_view kind, std::string_view message)> notify;
  // Builds the HTTPS clients of DNS over HTTPS.
  corvel::infra::Hook<std::shared_ptr<corvel::dns::HttpClient>()> http_factory;
  // Proves answers of directly resolved names.
  std::shared_ptr<corvel::dns::AnswerValidator> validator;
};

// The engine's own: HTTP/2 clients that check certificates with the shared
// verifier, and the TLS handshake check of answers.
EngineDnsOptions engine_dns_options(corvel::infra::Hook<void(std::string_view kind, std::string_view message)> notify);

// The engine's DNS pipeline context and what the routing rebuild and the C
// interface change in it.
class EngineDnsPipeline : public std::enable_shared_from_this<EngineDnsPipeline> {
 public:
  EngineDnsPipeline(std::shared_ptr<corvel::dns::DnsState> state, EngineDnsOptions options);
  ~EngineDnsPipeline();

  // A clone of the context every DNS task, the console and the resolver use.
  corvel::dns::DnsContext context() const { return corvel::dns::clone_dns_context(ctx_); }

  // The router answers from this engine context's routing state, and the
  // context's resolver cell gets (weakly) a resolver over this pipeline.
  void attach_routing(const std::shared_ptr<corvel::rules::EngineContext>& engine);

  // DNS servers the system reported (each with port 53).
  void set_system_servers(std::vector<asio::ip::udp::endpoint> servers);
  std::vector<asio::ip::udp::endpoint> system_servers() const;
  // The routing rebuild takes its own copy of the system servers (when any
  // were reported); the upstream configuration reads that copy.
  void copy_system_servers();

  // Builds the upstream configuration from the applied route configuration
  // (none: rules not applied yet) and the copied system servers, and installs
  // it with a new pair of HTTPS clients.
  void refresh_upstreams(const corvel::rules::RawRouteConfig* applied);
  // Forgets every cached answer, keeping the capacity.
  void reset_answer_cache();

  // The console's DNS trace: while a subscriber is set, every upstream
  // resolution is handed to it.
  void set_trace_subscriber(std::function<void(corvel::dns::DnsTraceRecord)> subscriber);

  // The DNS hooks of a routing rebuild; `applied` reads the applied-rules cell.
  // They hold the pipeline weakly: once it is gone they do nothing.
  struct RebuildHooks {
    corvel::infra::Hook<void()> refresh_dns_upstreams;
    corvel::infra::Hook<void()> copy_system_dns_servers;
    corvel::infra::Hook<void()> reset_dns_answer_cache;
  };
  RebuildHooks rebuild_hooks(
      corvel::infra::Hook<std::shared_ptr<const corvel::rules::AppliedRules>()> applied);

  const std::shared_ptr<corvel::dns::DnsState>& state() const { return state_; }

 private:
  class Router;
  class Events;
  class Resolver;

  std::shared_ptr<corvel::dns::DnsState> state_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<Events> events_;
  std::shared_ptr<Resolver> resolver_;
  corvel::dns::DnsContext ctx_;
  mutable std::mutex mu_;
  std::vector<asio::ip::udp::endpoint> system_servers_;
  bool system_reported_ = false;
  std::vector<asio::ip::udp::endpoint> routing_servers_;  // the rebuild's copy
};

// A rules proxy-client group as the DNS side's proxy group: queries, families
// and node names all come from the group's own interface.
std::shared_ptr<corvel::dns::ProxyGroup> dns_proxy_group(std::shared_ptr<corvel::rules::ClientGroup> group);

struct EngineDns {
  std::shared_ptr<DnsState> state;
  std::shared_ptr<corvel::rules::FakeIpLookup> fake_ips;
  std::shared_ptr<EngineDnsPipeline> pipeline;  // null when the DNS state could not be restored
};
EngineDns make_engine_dns(const std::string& data_dir, EngineDnsOptions options);

// The pipeline behind services made by `make_engine_dns`, or null.
std::shared_ptr<EngineDnsPipeline> engine_dns_pipeline(const std::shared_ptr<DnsState>& state);

// The console's view of the DNS side: the process-wide switches the pipeline
// reads, the table figures and name lookups through the engine's pipeline.
class DnsConsoleEngine : public corvel::infra::console::BasicConsoleEngine {
 public:
  struct Running {
    std::shared_ptr<EngineDnsPipeline> pipeline;
    std::shared_ptr<tavo::async::Runtime> runtime;
  };
  // The running engine's pipeline and runtime; nothing when not running.
  virtual std::optional<Running> dns_running() = 0;

  std::uint8_t dns_zero_rtt_mode() override;
  void set_dns_zero_rtt_mode(std::uint8_t mode) override;
  bool dns_https_cut() override;
  void set_dns_https_cut(bool cut) override;
  corvel::infra::console::MemInfo dns_cache_usage() override;
  std::pair<corvel::infra::console::MemInfo, corvel::infra::console::MemInfo> fakeip_usage() override;
  asio::awaitable<std::pair<std::vector<asio::ip::address>, std::optional<std::string>>> resolve_name(
      std::string name, bool aaaa, bool per_query) override;
  // Traced flows to port 53 run through the pipeline; the answers go back to
  // the trace's local side, which keeps nothing.
  void dns_query_task(corvel::infra::console::FlowDescription flow,
                      std::vector<std::uint8_t> datagram) override;
  void serve_trace_dns_tcp(corvel::infra::console::FlowDescription flow,
                           std::shared_ptr<corvel::infra::console::TraceObserver> observer) override;
};

}  // namespace corvel::lifecycle
