// The daemon's process entry, shared by `tunnel` and its test builds. See tunnel/README.md.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

#include "engine/infra/base/socket_hook.hpp"
#include "tunnel/daemon/daemon.hpp"

int tavo::tunnel::daemon_main(int argc, char** argv) {
  tavo::tunnel::DaemonConfig config;
  std::string error;
  if (!tavo::tunnel::parse_daemon_args(argc, argv, config, error)) {
    std::fprintf(stderr, "tunnel: %s\n", error.c_str());
    return 2;
  }
  if (config.cleanup) {
    tavo::tunnel::Daemon(config).cleanup();
    return 0;
  }
  // Every socket the engine opens toward the network carries the mark that the tunnel's
  // policy rules exempt, so the tunnel's own traffic never loops back into it.
  std::uint32_t mark = config.fwmark;
  corvel::infra::set_prepare_socket([mark](int fd, int) { corvel::infra::mark_socket(fd, mark); });

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);

  tavo::tunnel::Daemon daemon(config);
  // The engine's own lookups go past the tunnel's DNS too.
  corvel::infra::set_resolve_host([&daemon](const std::string& host) { return daemon.lookup(host); });
  if (!daemon.start(error)) {
    std::fprintf(stderr, "tunnel: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "tunnel: listening on %s\n", config.socket_path.c_str());
  for (;;) {
    signalfd_siginfo info{};
    ssize_t n = ::read(sfd, &info, sizeof info);
    if (n != sizeof info) continue;
    if (info.ssi_signo == SIGPIPE) continue;
    break;
  }
  std::fprintf(stderr, "tunnel: stopping\n");
  daemon.shutdown();
  corvel::infra::set_resolve_host(nullptr);
  return 0;
}
