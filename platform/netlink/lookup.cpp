/*
 * Resolves a host name by sending the same DNS A query to the configured resolvers in parallel and
 * blocking until one gives a usable reply or the time runs out. Resolvers that cannot be reached
 * are dropped while the sockets are set up; the rest are polled together against one shared
 * deadline. Nothing is sent twice, so a lost datagram is made up for only by another resolver.
 */
#include "platform/netlink/lookup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include "lib/dns/message.hpp"
#include "lib/dns/text.hpp"

namespace tavo::platform {

std::optional<std::vector<std::string>> lookup_ipv4(const std::string& host, const LookupOptions& o) {
  in_addr literal{};
  // A dotted IPv4 literal needs no query, so it succeeds even with no resolvers configured.
  if (inet_pton(AF_INET, host.c_str(), &literal) == 1) return std::vector<std::string>{host};
  auto name = dns::Name::from_text(host);
  if (!name || o.resolvers.empty()) return std::nullopt;
  std::uint16_t id = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
  auto query = dns::make_query(id, *name, dns::rtype::A);
  query.header.rd = true;
  auto wire = dns::encode(query);
  if (!wire) return std::nullopt;

  std::vector<int> fds;
  for (const auto& r : o.resolvers) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, r.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(o.port);
      len = sizeof *v4;
    } else if (inet_pton(AF_INET6, r.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(o.port);
      len = sizeof *v6;
    } else {
      // Text that is neither an IPv4 nor an IPv6 address is skipped without failing the lookup.
      continue;
    }
    int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    // Set before connect, because connecting a UDP socket already picks the route and the mark can
    // influence that choice.
    if (o.mark) (void)::setsockopt(fd, SOL_SOCKET, SO_MARK, &o.mark, sizeof o.mark);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::send(fd, wire.value().data(), wire.value().size(), 0) < 0) {
      ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  std::optional<std::vector<std::string>> result;
  auto deadline = std::chrono::steady_clock::now() + o.timeout;
  while (!result && !fds.empty()) {
    // Each pass waits only for what remains: with 2000 ms, a rejected datagram after 500 ms leaves
    // 1500.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Must stop here, since a negative timeout would make poll wait without end.
    if (left.count() <= 0) break;
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    if (::poll(p.data(), p.size(), static_cast<int>(left.count())) <= 0) break;
    for (const auto& e : p) {
      if (!(e.revents & POLLIN)) continue;
      std::uint8_t buf[4096];
      ssize_t n = ::recv(e.fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      auto msg = dns::parse(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
      if (!msg || msg.value().header.id != id || !msg.value().header.qr) continue;
      auto rc = msg.value().response_code();
      // Other codes, such as SERVFAIL, say nothing about the name, so the loop keeps waiting for
      // another resolver. NXDOMAIN is a real answer and normally ends as an empty list.
      if (rc != dns::rcode::NOERROR && rc != dns::rcode::NXDOMAIN) continue;
      std::vector<std::string> out;
      // Answers may also hold CNAME records leading to the addresses; only the A records are
      // collected.
      for (const auto& rec : msg.value().answers)
        if (const auto* a = std::get_if<dns::Ipv4>(&rec.data); a && rec.type == dns::rtype::A)
          out.push_back(dns::ipv4_text(*a));
      result = std::move(out);
      break;
    }
  }
  for (int fd : fds) ::close(fd);
  return result;
}

}  // namespace tavo::platform
