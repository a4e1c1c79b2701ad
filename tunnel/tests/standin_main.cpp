// tunnel-standin: the daemon with the real engine, whose service is the stand-in started in
// this process (its test root trusted here only). Before the daemon runs it writes into
// --standin-dir what a host would send: "authz" (the engine's header map) and "rules" (the
// stand-in's sample selection for the "rules:" message) and "catalog" (the route catalogue for
// the core's default selection, for tavo-core-service); the stand-in's API route becomes
// the daemon's default route; what data collection posts to the capture endpoint is appended
// to "captures". With --service-netns and --service-address the stand-in listens
// in another network namespace (the "internet" of a test network) instead of on loopback.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "engine/lifecycle/params.hpp"
#include "engine/lifecycle/payload.hpp"
#include "lib/msgpack/msgpack.hpp"
#include "lib/trust/test_seam.hpp"
#include "testing/service/standin.hpp"
#include "tunnel/daemon/daemon.hpp"

int main(int argc, char** argv) {
  std::string dir, service_netns, service_address = "127.0.0.1";
  std::vector<std::string> nodes, node_roots;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--standin-dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
      continue;
    }
    // Proxy nodes for the catalogue ("name@ip:port", in the order given) and the roots
    // (DER files) their certificates chain to.
    if (std::strcmp(argv[i], "--node") == 0 && i + 1 < argc) {
      nodes.emplace_back(argv[++i]);
      continue;
    }
    if (std::strcmp(argv[i], "--node-root") == 0 && i + 1 < argc) {
      node_roots.emplace_back(argv[++i]);
      continue;
    }
    if (std::strcmp(argv[i], "--service-netns") == 0 && i + 1 < argc) {
      service_netns = argv[++i];
      continue;
    }
    if (std::strcmp(argv[i], "--service-address") == 0 && i + 1 < argc) {
      service_address = argv[++i];
      continue;
    }
    args.push_back(argv[i]);
  }
  if (dir.empty()) {
    std::fprintf(stderr, "tunnel-standin: --standin-dir is required\n");
    return 2;
  }
  const auto service_ip = corvel::lifecycle::IpAddr::parse(service_address);
  if (!service_ip) {
    std::fprintf(stderr, "tunnel-standin: --service-address %s is no IP address\n", service_address.c_str());
    return 2;
  }
  // The daemon takes these signals on its main thread: no thread the stand-in starts may
  // receive them first.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGHUP, SIGPIPE}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The stand-in's sockets and threads belong to the namespace this thread is in while it
  // starts; the daemon then runs in the process's own.
  int home = -1;
  if (!service_netns.empty()) {
    home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = open(service_netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (home < 0 || there < 0 || setns(there, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "tunnel-standin: cannot enter the network namespace %s: %s\n", service_netns.c_str(),
                   std::strerror(errno));
      return 2;
    }
    close(there);
  }
  std::unique_ptr<tavo::testing::ServiceStandin> standin;
  try {
    standin = std::make_unique<tavo::testing::ServiceStandin>(*corvel::lifecycle::engine_params(), service_address);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tunnel-standin: the service stand-in cannot listen on %s: %s\n", service_address.c_str(),
                 e.what());
    return 2;
  }
  if (home >= 0) {
    if (setns(home, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "tunnel-standin: cannot return to its network namespace: %s\n", std::strerror(errno));
      return 2;
    }
    close(home);
  }
  for (const auto& path : node_roots) {
    std::ifstream f(path, std::ios::binary);
    const std::vector<std::uint8_t> der{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    if (der.empty()) {
      std::fprintf(stderr, "tunnel-standin: cannot read the node root %s\n", path.c_str());
      return 2;
    }
    tavo::trust::testing::add_test_root(der);
  }
  if (!nodes.empty())
    standin->set_catalog(tavo::testing::ServiceStandin::sample_catalog(nodes),
                         tavo::testing::ServiceStandin::sample_etags());

  // What data collection posts to the capture endpoint, one record a line, in "captures".
  standin->set_extra_handler([captures = dir + "/captures"](const std::string& path, const std::vector<std::uint8_t>& body)
                                 -> std::optional<std::pair<int, std::vector<std::uint8_t>>> {
    if (path == "/api/proxy/capture")
      std::ofstream(captures, std::ios::binary | std::ios::app)
          << std::string(body.begin(), body.end()) << "\n" << std::flush;
    return std::nullopt;
  });
  auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  corvel::lifecycle::NoDnsEndpoint ep;
  ep.ip = *service_ip;
  ep.port = standin->port();
  ep.domain = "localhost";
  write("route", corvel::lifecycle::encode_api_route({ep}));
  write("rules", tavo::testing::ServiceStandin::sample_selection());
  // The route catalogue the core's service stand-in hands the core for its default selection
  // (mode 0, "US" for everything): "catalog" and its "catalog.etag".
  tavo::msgpack::Writer selection;
  selection.array_header(4);
  for (const char* word : {"", "", "US"}) selection.str(word);
  selection.map_header(0);
  auto [catalog, etag] = tavo::testing::ServiceStandin::sample_answer(selection.take(), nodes);
  write("catalog", std::vector<std::uint8_t>(catalog.begin(), catalog.end()));
  write("catalog.etag", std::vector<std::uint8_t>(etag.begin(), etag.end()));
  write("authz",
        corvel::lifecycle::encode_header_map({{"authorization", tavo::testing::ServiceStandin::authorization_for()}}));

  const std::string route_file = dir + "/route";
  std::string flag = "--default-route-file";
  args.push_back(flag.data());
  args.push_back(const_cast<char*>(route_file.c_str()));
  args.push_back(nullptr);
  int rc = tavo::tunnel::daemon_main(static_cast<int>(args.size()) - 1, args.data());
  standin.reset();
  return rc;
}
