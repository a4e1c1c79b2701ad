// tunnel-standin: the daemon with the real engine, whose service is the stand-in started in
// this process (its test root trusted here only). Before the daemon runs it writes into
// --standin-dir what a host would send: "authz" (the engine's header map) and "rules" (the
// stand-in's sample selection for the "rules:" message) and "catalog" (the route catalogue for
// the core's default selection, for tavo-core-service); the stand-in's API route becomes
// the daemon's default route.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/lifecycle/params.hpp"
#include "engine/lifecycle/payload.hpp"
#include "lib/msgpack/msgpack.hpp"
#include "lib/trust/test_seam.hpp"
#include "testing/service/standin.hpp"
#include "tunnel/daemon/daemon.hpp"

int main(int argc, char** argv) {
  std::string dir;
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
    args.push_back(argv[i]);
  }
  if (dir.empty()) {
    std::fprintf(stderr, "tunnel-standin: --standin-dir is required\n");
    return 2;
  }
  // The daemon takes these signals on its main thread: no thread the stand-in starts may
  // receive them first.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGHUP, SIGPIPE}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto standin = std::make_unique<tavo::testing::ServiceStandin>(*corvel::lifecycle::engine_params());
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

  auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  corvel::lifecycle::NoDnsEndpoint ep;
  ep.ip = *corvel::lifecycle::IpAddr::parse("127.0.0.1");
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
