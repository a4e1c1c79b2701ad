// A proxy node stand-in speaking the HTTP/2 carrier wire: TLS with a per-run
// test certificate for 127.0.0.1, HTTP/2, and POST requests that carry the
// access token in `authorization` and the destination in `server`:
//   tcp path: relays the request body to the destination and the
//             destination's bytes back as the response body;
//   udp path: [u16 length ≤ 1500 | payload] frames both ways to a UDP
//             destination;
//   dns path: one DNS query as the body, the answer from its zone as the
//             response body;
//   probe path: the reachability probe's channel, relayed like the tcp path
//             (its destination is the check host, which the zone maps to
//             the probe responder).
// Destinations are loopback addresses or entries of its route map (never
// anything else). It also answers the connectivity probe: the zone maps the
// probe host to an address whose port 80 is routed to a small responder that
// answers "HTTP/1.1 204 No Content" (bare-LF request lines accepted).
// Scriptable: a forced status, stalls (no response), dropped connections,
// GOAWAY after a request, and the probe's reply.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavo::testing {

// A destination as the carrier requests and the route map name it: "host:port" or
// "[v6]:port" (the brackets dropped from the host); none without a colon or with a port
// that is not a number up to 65535.
std::optional<std::pair<std::string, std::uint16_t>> split_target(const std::string& t);

struct H2NodeConfig {
  std::string token = "node-token";
  std::string tcp_path = "/v2/tcp";
  std::string udp_path = "/v2/udp";
  std::string dns_path = "/v2/dns";
  std::string probe_path = "/stream";
  // The mesh service: its stream is relayed to this endpoint (none: 404).
  std::string mesh_path = "/mesh";
  std::optional<asio::ip::tcp::endpoint> mesh_server;
  std::string probe_host = "probe.tavo.test";
  std::string probe_address = "203.0.113.80";
  // Names (without trailing dot) and their IPv4 answers; the probe host is added.
  std::map<std::string, std::string> zone;
  // "ip:port" destinations mapped to local endpoints.
  std::map<std::string, asio::ip::tcp::endpoint> routes;
  // The address it listens on (a free port); its certificate names it.
  asio::ip::address listen = asio::ip::make_address("127.0.0.1");
  // Further names its certificate carries (the server name a client asks for).
  std::vector<std::string> tls_names;
  // Told of every authorised carrier request: its kind
  // ("tcp", "udp", "dns", "probe") and the destination it names.
  std::function<void(const std::string& kind, const std::string& target)> on_request;
};

class H2Node {
 public:
  H2Node(asio::any_io_executor ex, H2NodeConfig config);
  ~H2Node();
  std::uint16_t port() const;
  // The test root that signed the node's certificate (PEM and DER).
  const std::string& root_pem() const;
  const std::vector<std::uint8_t>& root_der() const;
  // The node's own certificate (DER), for configurations that pin it.
  const std::vector<std::uint8_t>& leaf_der() const;

  // Scripting.
  std::atomic<int> force_status{0};      // answer every request with this status
  std::atomic<bool> stall{false};        // never answer
  std::atomic<bool> drop{false};         // drop the connection on the next request
  std::atomic<bool> probe_reply_200{false};  // the probe responder answers 200
  std::atomic<bool> probe_reply_short{false};  // ... or only "HTTP/1.1 20" before it closes
  std::atomic<bool> goaway{false};  // each authorised request's connection then takes no new streams
  // Counters.
  std::atomic<int> requests{0};
  std::atomic<int> unauthorized{0};
  std::atomic<int> dns_queries{0};
  std::size_t connections() const;
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavo::testing
