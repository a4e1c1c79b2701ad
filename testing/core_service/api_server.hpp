// Stand-in of the service API for the core's transport: HTTP/2 over TLS on a
// loopback port, MessagePack reply envelopes, "/api/ping",
// "/api/app/endpoints", redirects, Brotli bodies and scripted statuses.
#pragma once

#include "lib/h2/server.hpp"
#include "lib/h2/tls.hpp"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavo::fixtures {

using Bytes = std::vector<std::uint8_t>;

// A MessagePack map {"code": code, "msg": msg, ...extra} (extra values are texts).
Bytes envelope(int code, const std::string& msg,
               const std::vector<std::pair<std::string, std::string>>& extra = {});
// {"code":0,"msg":"","endpoints":[...]} with entries given as JSON-like maps
// of texts and a port: use EndpointSpec.
struct EndpointSpec {
  std::string type;  // "https", "vless", "no_dns"
  std::string base_url, ip, domain;
  int port = 0;
};
Bytes endpoints_body(const std::vector<EndpointSpec>& list);
// {"code": code, "msg": msg, ...} followed by `count` raw MessagePack key/value pairs (the
// fields of a reply record, as the service sends them in the flat envelope).
Bytes record_envelope(int code, const std::string& msg, const Bytes& raw_pairs, std::uint32_t count);
Bytes brotli(const Bytes& in);

// Routes served by default:
//   GET  /api/ping                      envelope code 0 after the ping delay, ping status
//   GET  /api/app/endpoints             the endpoints body, after its delay
//   ANY  /api/echo                      envelope with "token", "device", "method", "body_size"
//   GET  /redirect/N                    302 to /redirect/N-1; /redirect/0 answers envelope
//   ANY  /redirect307                   307 to /api/echo
//   GET  /status/NNN                    that status with an envelope body
//   GET  /brotli                        a Brotli-encoded envelope
//   GET  /unauthorised                  envelope code 20001
//   GET  /slow                          envelope after 3 s
//   POST /api/proxy/vpn_info            the VPN information record {ip, token} for a request
//                                       with a session token, else envelope code 20001
//   POST /api/proxy/route               the route catalogue, Brotli-encoded, with its entity tag
//                                       ("x-etag") and protocol version 5; 304 when
//                                       "if-none-match" names the current tag; 401 without
//                                       "authorization"
//   GET  /offsite?to=URL                302 to the given URL
//   POST /api/regions/action/mode       remembers {"mode"}; acknowledged
//   POST /api/regions/action/select     remembers {"code"} for {"mode"} (a scope) or {"app"}
//   POST /api/regions/action/connected  acknowledged
//   GET  /api/proxy/node/regions?mode=S the scope's regions (`set_regions`, with their nodes of
//                                       `set_region_nodes`), the code last
//                                       selected for it, the mode last chosen, usable
// Anything else: 404.
class ApiServer {
 public:
  // With `tls` false it serves cleartext HTTP/2 (as behind a VLESS node). Listens on `bind`
  // (a free port).
  ApiServer(asio::any_io_executor ex, const h2::TestPki& pki, bool tls = true,
            const asio::ip::address& bind = asio::ip::make_address("127.0.0.1"));
  std::uint16_t port() const { return server_->port(); }
  std::string base_url() const {
    const auto host = bind_.is_v6() ? "[" + bind_.to_string() + "]" : bind_.to_string();
    return "https://" + host + ":" + std::to_string(port());
  }
  std::size_t accepted() const { return server_->accepted(); }
  void stop() { server_->stop(); }

  void set_ping(std::chrono::milliseconds delay, int status = 200);
  void set_endpoints(Bytes body, std::chrono::milliseconds delay = {});
  // The VPN information and the route catalogue served by default.
  void set_vpn_info(std::string ip, std::string token);
  void set_route_catalog(Bytes body, std::string etag);
  // Overrides one path (exact match, query excluded) with a fixed response.
  void set_route(const std::string& path, h2::ServerResponse resp);
  // Holds every answer of a path this long before sending it.
  void set_delay(const std::string& path, std::chrono::milliseconds delay);
  // Answers the next `count` requests of a path with this status.
  void fail_next(const std::string& path, int status, int count);

  // The region codes a scope ("global", "local", "foreign") offers.
  void set_regions(const std::string& scope, std::vector<std::string> codes);
  // The nodes (ingress groups) a region code lists, in every scope; none by default. A node
  // with an address lists one ingress of that type and address ("h2", "10.200.0.2:443"),
  // which the client probes and keeps out of its tunnel; one with an ingress list lists
  // those entries (a VLESS entry with its server names, short id bytes and public key);
  // without either its ingress list is empty.
  struct Ingress {
    std::string type = "h2";
    std::string addr;
    std::vector<std::string> domain;
    std::vector<std::int64_t> short_id;
    std::string pub_key;
  };
  struct RegionNode {
    std::string name;
    std::string type = "h2";
    std::string addr;
    std::vector<Ingress> ingress;
  };
  void set_region_nodes(const std::string& code, std::vector<RegionNode> nodes);
  // The account's choices as the service already knows them (an earlier session's): the mode
  // and the code selected per scope or application ("app:NAME").
  void set_choices(const std::string& mode, std::map<std::string, std::string> selected);
  // What the region actions left: the mode ("global", "advance", or empty) and the code
  // selected for a scope or an application ("app:NAME").
  std::string chosen_mode();
  std::string selected(const std::string& scope_or_app);
  // The next request of a path waits for its answer until the path is released; later
  // requests are answered as usual.
  void hold(const std::string& path);
  void release(const std::string& path);
  // How many answers of a path are waiting.
  std::size_t held(const std::string& path);

  // Answers a path (exact match, query excluded) by a function of the request; a fixed route
  // of the same path wins.
  void set_handler(const std::string& path, std::function<h2::ServerResponse(const h2::ServerRequest&)> handler);

  // Called with every request as it arrives (before any scripted delay).
  void set_observer(std::function<void(const h2::ServerRequest&)> observer);

  std::vector<h2::ServerRequest> requests();
  std::size_t count(const std::string& path);

 private:
  asio::awaitable<h2::ServerResponse> handle(h2::ServerRequest req);

  asio::ip::address bind_;
  asio::ssl::context tls_;
  std::unique_ptr<h2::Server> server_;
  std::mutex m_;
  std::chrono::milliseconds ping_delay_{0};
  int ping_status_ = 200;
  Bytes endpoints_;
  std::chrono::milliseconds endpoints_delay_{0};
  std::map<std::string, h2::ServerResponse> routes_;
  std::map<std::string, std::function<h2::ServerResponse(const h2::ServerRequest&)>> handlers_;
  std::map<std::string, std::pair<int, int>> failures_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::vector<h2::ServerRequest> log_;
  std::function<void(const h2::ServerRequest&)> observer_;
  std::string vpn_ip_ = "10.7.0.2", vpn_token_ = "tunnel-token";
  std::string mode_;
  std::map<std::string, std::string> selected_;
  std::map<std::string, std::vector<std::string>> regions_;
  std::map<std::string, std::vector<RegionNode>> region_nodes_;
  std::map<std::string, std::size_t> holds_;  // path -> answers waiting
  std::map<std::string, bool> holding_, released_;
  Bytes catalog_;
  std::string catalog_etag_ = "catalog-1";
};

}  // namespace tavo::fixtures
