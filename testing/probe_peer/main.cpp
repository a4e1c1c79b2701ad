// tavo-probe-peer: one host of proxy nodes for the core's reachability probes, as a process of
// its own (the speed-test check runs one per network namespace, each behind a delayed link).
// On one address it serves the three probed kinds, each leading the probe's check host to a
// responder of its own that answers "HTTP/1.1 204 No Content" to every request head (kept
// alive when asked, as the probe's warm-up asks):
//   h2     the HTTP/2 node stand-in (testing/h2_node): its probe path with the node token;
//   vless  the REALITY node stand-in (testing/reality_node) with a fresh key and short id, its
//          yamux service (testing/yamux_peer) behind the yamux pseudo-host;
//   quic   the QUIC lane node (testing/quic_peer) with the node token, no ALPN.
// Writes the roots that signed its certificates (PEM, the h2 node's and the QUIC node's) and a
// JSON file {"h2": PORT, "vless": PORT, "quic": PORT, "pub_key": TEXT, "short_id": [8 bytes]},
// and logs one line per probe request a responder answers ("peer NAME: KIND probe").
// usage: tavo-probe-peer --listen IPV4 --roots-out F --ports-out F --token TEXT --check-host NAME
//                        --tls-name NAME --quic-name NAME --yamux-host NAME [--name NAME] [--log F]
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>

#include <asio.hpp>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/h2/tls.hpp"
#include "lib/io/byte_stream.hpp"
#include "lib/reality/crypto.hpp"
#include "lib/reality/reality.hpp"
#include "testing/h2_node/node.hpp"
#include "testing/quic_peer/lane_server.hpp"
#include "testing/reality_node/node.hpp"
#include "testing/yamux_peer/echo_peer.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: tavo-probe-peer --listen IPV4 --roots-out F --ports-out F --token TEXT --check-host NAME\n"
               "                       --tls-name NAME --quic-name NAME --yamux-host NAME [--name NAME] [--log F]\n");
  return 2;
}

bool write_file(const std::string& path, const std::string& text) {
  // Written aside and renamed, so a reader never sees half a file.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Answers every request head with 204; a head asking to keep the connection alive gets its
// answer and the next head is awaited, any other ends the connection.
asio::awaitable<void> answer_204(asio::ip::tcp::socket sock, std::function<void()> seen) {
  std::string got;
  char buf[512];
  for (;;) {
    const auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (got.size() > 16384) break;
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), tavo::io::use_nothrow);
      if (ec || n == 0) break;
      got.append(buf, n);
      continue;
    }
    std::string head = got.substr(0, end + 4);
    got.erase(0, end + 4);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    seen();
    static const std::string reply = "HTTP/1.1 204 No Content\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(reply), tavo::io::use_nothrow);
    if (wec || head.find("connection: keep-alive") == std::string::npos) break;
  }
  std::error_code ec;
  sock.shutdown(asio::socket_base::shutdown_send, ec);
}

asio::awaitable<void> responder(asio::ip::tcp::acceptor& acc, std::function<void()> seen) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(tavo::io::use_nothrow);
    if (ec) co_return;
    asio::co_spawn(acc.get_executor(), answer_204(std::move(s), seen), asio::detached);
  }
}

// The QUIC node's identity: the leaf of a fresh test root, its key as PKCS#8.
bool quic_identity(const tavo::h2::TestPki& pki, tavo::quic::Identity& out) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pki.leaf_key_pem.data(), static_cast<int>(pki.leaf_key_pem.size())),
                                                &BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  if (!key) return false;
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.get());
  if (!p8) return false;
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (len <= 0) return false;
  out.key_der.assign(der, der + len);
  OPENSSL_free(der);
  out.cert_der = pki.leaf_der;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    if (a.rfind("--", 0) != 0 || i + 1 >= argc) return usage();
    opt[a.substr(2)] = argv[i + 1];
  }
  for (const char* need : {"listen", "roots-out", "ports-out", "token", "check-host", "tls-name", "quic-name", "yamux-host"})
    if (opt[need].empty()) return usage();
  for (const auto& [k, v] : opt)
    if (k != "listen" && k != "roots-out" && k != "ports-out" && k != "token" && k != "check-host" && k != "tls-name" &&
        k != "quic-name" && k != "yamux-host" && k != "name" && k != "log")
      return usage();
  std::error_code ec;
  const auto listen = asio::ip::make_address_v4(opt["listen"], ec);
  if (ec) return usage();
  const std::string name = opt.count("name") ? opt["name"] : "peer";
  const std::string check = opt["check-host"];

  std::mutex log_mu;
  std::FILE* log = opt["log"].empty() ? stderr : std::fopen(opt["log"].c_str(), "a");
  if (!log) {
    std::fprintf(stderr, "tavo-probe-peer: cannot open %s\n", opt["log"].c_str());
    return 1;
  }
  auto logged = [&](const std::string& kind) {
    return [&log_mu, log, name, kind, check] {
      std::lock_guard lock(log_mu);
      std::fprintf(log, "peer %s: %s probe %s:80\n", name.c_str(), kind.c_str(), check.c_str());
      std::fflush(log);
    };
  };

  asio::io_context io;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  asio::ip::tcp::acceptor vless_204(io, {loopback, 0}), quic_204(io, {loopback, 0});
  asio::co_spawn(io, responder(vless_204, logged("vless")), asio::detached);
  asio::co_spawn(io, responder(quic_204, logged("quic")), asio::detached);

  // h2: the node's own responder answers its probe path; its log line is the node's.
  tavo::testing::H2NodeConfig h2;
  h2.token = opt["token"];
  h2.listen = listen;
  h2.tls_names = {opt["tls-name"]};
  h2.zone[check] = h2.probe_address;
  h2.on_request = [seen = logged("h2")](const std::string& kind, const std::string&) {
    if (kind == "probe") seen();
  };
  tavo::testing::H2Node h2_node(io.get_executor(), h2);

  // vless: REALITY on the address, its VLESS target the yamux service behind the pseudo-host.
  asio::ip::tcp::acceptor yamux(io, {loopback, 0});
  tavo::testing::VlessServiceConfig service;
  service.domains[check] = vless_204.local_endpoint().port();
  asio::co_spawn(io, tavo::testing::yamux_vless_listener(yamux, service), asio::detached);
  auto x = tavo::reality::crypto::x25519_generate();
  auto priv = tavo::reality::crypto::x25519_private(x);
  std::array<std::uint8_t, 8> sid{};
  if (!priv || !tavo::reality::crypto::random_bytes(sid)) {
    std::fprintf(stderr, "tavo-probe-peer: no REALITY key\n");
    return 1;
  }
  tavo::testing::RealityNodeConfig rc;
  rc.private_key = *priv;
  rc.short_ids.insert(sid);
  rc.listen_address = listen.to_uint();
  rc.domain_targets[opt["yamux-host"]] = yamux.local_endpoint().port();
  tavo::testing::RealityNode reality(rc);

  // quic: the lane node with a certificate for its server name under a test root.
  const auto quic_pki = tavo::h2::make_test_pki({opt["quic-name"], listen.to_string()});
  tavo::testing::LaneServerConfig lc;
  lc.alpn = "";
  lc.token = opt["token"];
  lc.bind_address = listen;
  lc.hosts[check + ":80"] = quic_204.local_endpoint().port();
  if (!quic_identity(quic_pki, lc.identity)) {
    std::fprintf(stderr, "tavo-probe-peer: no QUIC identity\n");
    return 1;
  }
  auto lane = std::make_unique<tavo::testing::LaneServer>(io, std::move(lc));

  nlohmann::json ports = {{"h2", h2_node.port()},
                          {"vless", reality.port()},
                          {"quic", lane->endpoint().port()},
                          {"pub_key", tavo::reality::encode_public_key(reality.public_key())},
                          {"short_id", nlohmann::json::array()}};
  for (auto b : sid) ports["short_id"].push_back(b);
  if (reality.port() == 0 || !write_file(opt["roots-out"], h2_node.root_pem() + quic_pki.root_pem) ||
      !write_file(opt["ports-out"], ports.dump() + "\n")) {
    std::fprintf(stderr, "tavo-probe-peer: cannot listen or write %s or %s\n", opt["roots-out"].c_str(),
                 opt["ports-out"].c_str());
    return 1;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const std::error_code&, int) {
    h2_node.stop();
    lane.reset();
    io.stop();
  });
  io.run();
  if (log != stderr) std::fclose(log);
  return 0;
}
