// What the DNS side needs of the engine's other parts, as small interfaces:
// the DNS router of the routing rules, the proxy-client groups, the engine's
// event sink, the memory budget, the answer validator and the HTTPS clients of
// DNS over HTTPS. The engine supplies the real objects; tests supply fakes.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/dns/core.hpp"

namespace corvel::dns {

// Result of a DNS query sent through a proxy node: reply bytes (possibly
// empty), an error, or neither.
struct ProxyDnsResult {
  std::optional<Bytes> reply;
  std::optional<std::string> error;
  // The identifying text of the client that answered.
  std::optional<std::string> client;
};

class ProxyGroup {
 public:
  virtual ~ProxyGroup() = default;
  virtual asio::awaitable<ProxyDnsResult> remote_query_dns(Bytes query, uint16_t record_type) = 0;
  // family 0: IPv4, 1: IPv6
  virtual bool group_supports_family(int family) const = 0;
  // Node names of the group's clients, in the group's order.
  virtual std::vector<std::string> client_names() const = 0;
};

enum class RouteKind { Direct, Proxy, Abort };
std::string_view route_kind_text(RouteKind k);  // "direct", "proxy", "abort"

struct DnsRoute {
  RouteKind kind = RouteKind::Direct;
  std::shared_ptr<ProxyGroup> group;  // proxy only
  std::optional<std::string> app_name;
};

// A route known without waiting, for a 0-RTT answer: what `route_name` gives,
// with whether a proxy route's group has an IPv6 entry (when asked) in place
// of the group.
struct ImmediateRoute {
  RouteKind kind = RouteKind::Direct;
  std::optional<std::string> app_name;
  bool group_has_v6 = true;
};

class DnsRouter {
 public:
  virtual ~DnsRouter() = default;
  // `name` has no trailing dots. Never fails.
  virtual asio::awaitable<DnsRoute> route_name(std::string name) = 0;
  // The same route when the router knows it without waiting; nothing when
  // only `route_name` can tell. `v6_support` asks for `group_has_v6`;
  // `name_hash` is std::hash<std::string_view> of `name`.
  virtual std::optional<ImmediateRoute> route_name_now(std::string_view name, bool v6_support,
                                                       std::size_t name_hash) {
    (void)name;
    (void)v6_support;
    (void)name_hash;
    return std::nullopt;
  }
  virtual std::shared_ptr<ProxyGroup> sanitize_group() = 0;
  virtual bool needs_sanitize(const std::string& name) = 0;
  virtual bool in_geoip_ranges(const asio::ip::address& ip) = 0;
};

struct DnsTraceRecord {
  std::chrono::system_clock::time_point time;
  std::string name;
  uint16_t record_type = 0;
  // `answer_summary` of the answer (none for a failure or bytes that do not parse).
  std::optional<std::string> answer_summary;
  // The proxy client the resolution went through.
  std::optional<std::string> client;
};

class DnsEventSink {
 public:
  virtual ~DnsEventSink() = default;
  virtual bool dns_trace_active() = 0;
  virtual void publish_dns_trace(DnsTraceRecord record) = 0;
  virtual void report_app_visit(const std::string& app) = 0;
};

// Proves that a server at `ip` completes a TLS handshake for `name`.
class AnswerValidator {
 public:
  virtual ~AnswerValidator() = default;
  virtual asio::awaitable<bool> validate_answer(std::string name, asio::ip::address ip) = 0;
};

// The engine's heap budget, asked before a DNS-over-TCP message is allocated.
class MemoryBudget {
 public:
  virtual ~MemoryBudget() = default;
  // A reservation of `bytes`, given back when the result is dropped; null when
  // the budget refuses.
  virtual std::shared_ptr<void> reserve(size_t bytes) = 0;
  virtual void count_refusal() = 0;
};

// One HTTPS client of DNS over HTTPS.
struct HttpResponse {
  int status = 0;
  Bytes body;
};
struct HttpError {
  std::optional<ErrorKind> io_kind;  // kind of the first I/O error among the causes
  std::string text;
  bool body_failure = false;  // failed while reading the body
};
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual asio::awaitable<std::variant<HttpResponse, HttpError>> post(
      std::string url, std::vector<std::pair<std::string, std::string>> headers, Bytes body) = 0;
};

}  // namespace corvel::dns
