// A REALITY/VLESS node stand-in on 127.0.0.1 (or the address its configuration names). It reads the ClientHello without
// consuming it, opens the sealed session id with its private key and checks
// the short id and the time. An authenticated client gets a TLS 1.3 handshake
// with a temporary Ed25519 certificate whose signature is the HMAC of its key,
// then its VLESS request is served by connecting to the target: TCP relays the
// bytes, UDP carries [u16 length | payload] frames as datagrams of a UDP
// socket connected to the target. Any other
// client is spliced, bytes untouched, to the fallback server, as a real node
// hands strangers to the site it imitates.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavo::testing {

struct RealityNodeConfig {
  std::array<std::uint8_t, 32> private_key{};  // X25519
  // The IPv4 address it listens on (host order); targets stay on loopback.
  std::uint32_t listen_address = 0x7f000001;
  std::set<std::array<std::uint8_t, 8>> short_ids;
  std::uint32_t max_time_diff_s = 0;  // 0: no time check
  // When false the temporary certificate is signed under a wrong key, as a
  // node that cannot prove the REALITY key would.
  bool prove_key = true;
  // Where unauthenticated clients go ("127.0.0.1", port); 0 closes them instead.
  std::uint16_t fallback_port = 0;
  // Domain targets this node knows, mapped to loopback ports. Address targets
  // are connected as given only when they are loopback addresses.
  std::map<std::string, std::uint16_t> domain_targets;
  // Accepted user ids; empty accepts every id.
  std::set<std::array<std::uint8_t, 16>> users;
  // A TCP request to this pseudo-host, port 53, is a DNS stream answered from
  // the zone: [u16 length | message] each way, one exchange after another.
  std::string dns_host = "dns.resolve.tavo.lo";
  std::map<std::string, std::string> zone;  // name without trailing dot -> IPv4
  // Address targets ("203.0.113.80:80") mapped to loopback ports.
  std::map<std::string, std::uint16_t> address_routes;

  // Accepts the short id a client's entry carries as a number (most significant byte first).
  void accept_short_id(std::uint64_t id) {
    std::array<std::uint8_t, 8> sid{};
    for (int i = 0; i < 8; ++i) sid[i] = static_cast<std::uint8_t>(id >> (56 - 8 * i));
    short_ids.insert(sid);
  }
};

class RealityNode {
 public:
  explicit RealityNode(RealityNodeConfig config);
  ~RealityNode();
  RealityNode(const RealityNode&) = delete;
  RealityNode& operator=(const RealityNode&) = delete;

  std::uint16_t port() const { return port_; }
  std::array<std::uint8_t, 32> public_key() const;
  // Counters for tests.
  int authenticated() const { return authenticated_.load(); }
  int fallbacks() const { return fallbacks_.load(); }
  int served() const { return served_.load(); }
  int udp_served() const { return udp_served_.load(); }
  int dns_queries() const { return dns_queries_.load(); }

 private:
  void accept_loop();
  void serve(int fd);
  void track(int fd, bool add);

  std::shared_ptr<const RealityNodeConfig> cfg_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::set<int> live_fds_;
  std::atomic<int> authenticated_{0}, fallbacks_{0}, served_{0}, udp_served_{0}, dns_queries_{0};
};

// A plain TLS 1.3 server on 127.0.0.1 with a fresh self-signed ECDSA
// certificate, echoing what it receives: the site a node imitates.
class TlsEchoServer {
 public:
  // ciphersuites: an OpenSSL TLS 1.3 suite list; empty keeps the default.
  explicit TlsEchoServer(const std::string& ciphersuites = "");
  ~TlsEchoServer();
  std::uint16_t port() const { return port_; }
  const std::vector<std::uint8_t>& cert_der() const { return cert_der_; }

 private:
  void loop();
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::uint8_t> cert_der_;
  void* ctx_ = nullptr;
};

// A plain TCP echo server on 127.0.0.1.
class TcpEchoServer {
 public:
  TcpEchoServer();
  ~TcpEchoServer();
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::set<int> live_fds_;
};

}  // namespace tavo::testing
