// tavo-h2-node: the HTTP/2 node stand-in as a process of its own, for topologies where the
// node lives in another network namespace than the engine. It takes the engine's access
// token (the service stand-in's), listens on the given address with a certificate for it,
// and relays to the destinations its route map names. Every carrier request is one line in
// the log ("node NAME: tcp 10.200.0.1:8080"; a reachability probe: "node NAME: probe HOST:80").
// --tls-name adds a name to its certificate (the probe's server name); --zone maps a name to
// an address, the probe responder's 203.0.113.80 for the probe's check host.
// usage: tavo-h2-node --listen IP --port-file F --root-out F [--name NAME] [--log F]
//                     [--route IP:PORT=IP:PORT]... [--zone NAME=IP]... [--tls-name NAME]...
#include <signal.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "testing/h2_node/node.hpp"
#include "testing/service/standin.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: tavo-h2-node --listen IP --port-file F --root-out F [--name NAME] [--log F]\n"
               "                    [--route IP:PORT=IP:PORT]... [--zone NAME=IP]... [--tls-name NAME]...\n");
  return 2;
}

bool write_file(const std::string& path, const void* data, std::size_t size) {
  // Written aside and renamed, so a reader never sees half a file.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!f) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  tavo::testing::H2NodeConfig config;
  config.token = tavo::testing::ServiceStandin::authorization_for();
  std::string port_file, root_out, name = "node", log_path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    std::error_code ec;
    if (a == "--listen") {
      config.listen = asio::ip::make_address(v, ec);
      if (ec) return usage();
    } else if (a == "--port-file") {
      port_file = v;
    } else if (a == "--root-out") {
      root_out = v;
    } else if (a == "--name") {
      name = v;
    } else if (a == "--log") {
      log_path = v;
    } else if (a == "--tls-name") {
      if (v.empty()) return usage();
      config.tls_names.push_back(v);
    } else if (a == "--route" || a == "--zone") {
      const auto eq = v.find('=');
      if (eq == std::string::npos) return usage();
      if (a == "--zone") {
        config.zone[v.substr(0, eq)] = v.substr(eq + 1);
        continue;
      }
      const auto to = tavo::testing::split_target(v.substr(eq + 1));
      if (!to || to->second == 0) return usage();
      const auto addr = asio::ip::make_address(to->first, ec);
      if (ec) return usage();
      config.routes[v.substr(0, eq)] = asio::ip::tcp::endpoint(addr, to->second);
    } else {
      return usage();
    }
  }
  if (port_file.empty() || root_out.empty()) return usage();

  std::mutex log_mu;
  std::FILE* log = log_path.empty() ? stderr : std::fopen(log_path.c_str(), "a");
  if (!log) {
    std::fprintf(stderr, "tavo-h2-node: cannot open %s\n", log_path.c_str());
    return 1;
  }
  config.on_request = [&](const std::string& kind, const std::string& target) {
    std::lock_guard lock(log_mu);
    std::fprintf(log, "node %s: %s %s\n", name.c_str(), kind.c_str(), target.c_str());
    std::fflush(log);
  };

  asio::io_context io;
  tavo::testing::H2Node node(io.get_executor(), config);
  const auto& root = node.root_der();
  const std::string port = std::to_string(node.port()) + "\n";
  if (!write_file(root_out, root.data(), root.size()) || !write_file(port_file, port.data(), port.size())) {
    std::fprintf(stderr, "tavo-h2-node: cannot write %s or %s\n", root_out.c_str(), port_file.c_str());
    return 1;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const std::error_code&, int) {
    node.stop();
    io.stop();
  });
  io.run();
  if (log != stderr) std::fclose(log);
  return 0;
}
