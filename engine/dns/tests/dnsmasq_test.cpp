// Plain DNS against a real resolver: dnsmasq on port 53 inside a network
// namespace that the test creates for itself (needs root and dnsmasq).
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/dns/tests/fakes.hpp"
#include "testing/child/child.hpp"

using namespace corvel::dns;
using namespace corvel::dns::testing;
namespace rt = tavo::dns::rtype;

extern char** environ;

namespace {

const char* find_dnsmasq() {
  for (const char* p : {"/usr/sbin/dnsmasq", "/usr/bin/dnsmasq", "/sbin/dnsmasq"})
    if (access(p, X_OK) == 0) return p;
  return nullptr;
}

bool loopback_up() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

// The body runs in a child process inside its own network namespace; it
// returns 0 on success, 77 when the environment cannot run it.
int run_in_namespace(const char* dnsmasq) {
  if (unshare(CLONE_NEWNET) != 0) return 77;
  if (!loopback_up()) return 77;
  std::vector<std::string> args = {"dnsmasq",
                                   "--keep-in-foreground",
                                   "--conf-file=/dev/null",
                                   "--no-resolv",
                                   "--no-hosts",
                                   "--bind-interfaces",
                                   "--listen-address=127.0.0.1,::1",
                                   "--port=53",
                                   "--user=root",
                                   "--pid-file=",
                                   "--address=/fixed.test/192.0.2.53",
                                   "--address=/fixed.test/2001:db8::53",
                                   "--address=/nx.test/",
                                   "--host-record=real.test,192.0.2.54",
                                   "--cname=alias.test,real.test"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, dnsmasq, nullptr, nullptr, argv.data(), environ) != 0) return 77;

  int rc = 0;
  {
    Harness h;
    h.mapped_servers(
        {SocketAddr(asio::ip::make_address("127.0.0.1"), 53), SocketAddr(asio::ip::make_address("::1"), 53)});
    // Wait for the server to answer (it starts asynchronously).
    Result<Bytes> r = DnsError{};
    for (int i = 0; i < 50; ++i) {
      r = h.query(query_bytes(1, "fixed.test", rt::A), false);
      if (r && parse_ok(*r).answers.size() == 1) break;
      usleep(100000);
    }
    auto check = [&](bool ok, const char* what) {
      if (!ok) {
        std::fprintf(stderr, "dnsmasq check failed: %s\n", what);
        rc = 1;
      }
    };
    check(r && parse_ok(*r).answers.size() == 1, "A answer from dnsmasq");
    // IPv6 upstream (only [::1] serves AAAA questions).
    auto v6 = h.query(query_bytes(2, "fixed.test", rt::AAAA), false);
    check(v6 && parse_ok(*v6).answers.size() == 1, "AAAA over the IPv6 upstream");
    // NXDOMAIN passes through.
    auto nx = h.query(query_bytes(3, "nx.test", rt::A), false);
    check(nx && parse_ok(*nx).header.rcode == dns::rcode::NXDOMAIN, "NXDOMAIN");
    // A tunnel client gets a synthetic address for the real answer, the CNAME kept out.
    auto syn = h.shared(query_bytes(4, "alias.test", rt::A));
    bool synthetic = false;
    if (syn) {
      auto m = parse_ok(*syn);
      synthetic = m.header.id == 4 && m.answers.size() == 1 && m.answers[0].ttl == 1 &&
                  dns::ipv4_text(std::get<dns::Ipv4>(m.answers[0].data)).rfind("198.18.", 0) == 0;
    }
    check(synthetic, "synthetic answer through resolve_shared");
    auto use = h.state->fake_ip->use_fake_ip(*dns::parse_ipv4("198.18.0.1"));
    check(use && use->first->name == "alias.test", "synthetic address maps back to the name");
  }
  if (!tavo::testing::end_child(pid, SIGTERM, std::chrono::seconds(10))) {
    std::fprintf(stderr, "dnsmasq did not end within 10 s of SIGTERM\n");
    rc = 1;
  }
  return rc;
}

}  // namespace

TEST(DnsWithDnsmasq, PlainUpstreamOnPort53InNamespace) {
  const char* dnsmasq = find_dnsmasq();
  if (!dnsmasq) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
  // The child runs the check itself after a plain fork, which is sound because this process
  // runs no other thread yet: none can hold a lock the child would inherit.
  ASSERT_EQ(tavo::testing::thread_count(), 1);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(run_in_namespace(dnsmasq));
  const auto status = tavo::testing::wait_child(child, std::chrono::seconds(45));
  ASSERT_TRUE(status) << "the check did not end within 45 s";
  const int st = *status;
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "cannot create a network namespace here";
  EXPECT_EQ(WEXITSTATUS(st), 0);
}
