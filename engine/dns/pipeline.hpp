// The DNS pipeline: one call answers one DNS query, locally (resolver
// discovery, HTTPS cut, synthetic 0-RTT answers, self-host zone, answer cache)
// or upstream (through the name's proxy group, or the configured servers
// directly or over DNS over HTTPS), and may replace the answer's addresses by
// synthetic ones recorded for the name.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <random>
#include <span>

#include "engine/dns/answers.hpp"
#include "engine/dns/config.hpp"
#include "engine/dns/services.hpp"
#include "engine/dns/state/persist.hpp"
#include "engine/infra/base/hook.hpp"

namespace corvel::dns {

// Engine-side settings and helpers of the DNS side.
struct DnsEnv {
  DnsEnv(std::shared_ptr<MemoryBudget> heap_budget, corvel::infra::Hook<std::shared_ptr<HttpClient>()> https)
      : http_factory(std::move(https)), budget(std::move(heap_budget)) {}
  Clock* clock = &system_clock();
  // Builds the pair of HTTPS clients of DNS over HTTPS at each configuration install.
  corvel::infra::Hook<std::shared_ptr<HttpClient>()> http_factory;
  std::shared_ptr<MemoryBudget> budget;  // asked before a DNS-over-TCP message is allocated
  std::chrono::milliseconds upstream_timeout{6000};      // per upstream attempt
  std::chrono::milliseconds stream_idle_timeout{10000};  // DNS over TCP: wait for a query
  unsigned max_cname_depth = 8;                          // nested resolutions of a self-host CNAME chase
};

// The shared handles every pipeline call holds a copy of.
struct DnsContext {
  std::shared_ptr<DnsRouter> router;
  std::shared_ptr<DnsEventSink> events;
  std::shared_ptr<DnsState> state;
  std::shared_ptr<DnsConfigCell> config;
  std::shared_ptr<AnswerValidator> validator;
  std::shared_ptr<DnsEnv> env;
};

DnsContext new_dns_context(std::shared_ptr<DnsRouter> router, std::shared_ptr<DnsEventSink> events,
                           std::shared_ptr<DnsState> state, std::shared_ptr<AnswerValidator> validator,
                           std::shared_ptr<DnsEnv> env);
inline DnsContext clone_dns_context(const DnsContext& c) {
  return c;
}

// Installs a new upstream set and zone (with a new pair of HTTPS clients),
// replacing the previous configuration whole.
void install_dns_config(const DnsContext& ctx, DnsUpstreamConfig cfg);

// One query. `client_query` is set for queries of tunnel clients: only they get
// the HTTPS cut, 0-RTT answers and synthetic addresses.
asio::awaitable<Result<Bytes>> handle_dns_query(dns::Message request,
                                                std::shared_ptr<const Bytes> request_bytes, DnsContext ctx,
                                                bool client_query);
asio::awaitable<Result<Bytes>> handle_dns_query_bytes(Bytes query, DnsContext ctx, bool client_query);
// A client's query of the plainest form (one A or AAAA question of plain
// labels, no records) whose name already has a synthetic address of the
// family and gets a 0-RTT answer: the answer the pipeline gives, made from the
// bytes without building the message. Nothing when the pipeline has to take
// the query; nothing it would not do again the same way has happened then.
std::optional<Result<Bytes>> quick_zero_rtt_answer(std::span<const uint8_t> query, const DnsContext& ctx);

// Upstream resolution of one query by its route.
asio::awaitable<Outcome> resolve_upstream(const DnsContext& ctx, const DnsRoute& route,
                                          const std::string& name, uint16_t type, const dns::Message& request,
                                          std::shared_ptr<const Bytes> request_bytes);
// One exchange with one upstream (no deadline) and with the context's deadline.
asio::awaitable<Outcome> query_upstream(const DnsUpstream& u, std::shared_ptr<const Bytes> query);
asio::awaitable<Outcome> upstream_query_with_timeout(const DnsUpstream& u, std::shared_ptr<const Bytes> query,
                                                     std::chrono::milliseconds timeout);

// Names the engine resolves for itself (forwarding proxy, route decision,
// console). `client_query` lets the query take the HTTPS cut and the 0-RTT
// path as a tunnel client's would.
asio::awaitable<Result<std::vector<asio::ip::address>>> resolve_name(DnsContext ctx, std::string name,
                                                                     uint16_t type,
                                                                     bool client_query = false);

// A random 16-bit message id.
uint16_t random_query_id();

}  // namespace corvel::dns
