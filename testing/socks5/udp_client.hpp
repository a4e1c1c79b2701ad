// A small SOCKS5 client for tests: a UDP ASSOCIATE on a control connection to
// a proxy on loopback, then datagrams to an IPv4 address or a name through
// the association's relay. Blocking sockets with time limits; no library.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavo::testing {

class Socks5UdpClient {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // One datagram from the relay: the destination its header names, and the payload.
  struct Reply {
    Bytes address;  // ATYP, address and port as in the header
    Bytes payload;
  };

  Socks5UdpClient() = default;
  Socks5UdpClient(const Socks5UdpClient&) = delete;
  Socks5UdpClient& operator=(const Socks5UdpClient&) = delete;
  ~Socks5UdpClient() {
    if (udp_ >= 0) ::close(udp_);
    if (control_ >= 0) ::close(control_);
  }

  // Greets the proxy on 127.0.0.1:`port` without authentication and asks for
  // an association; false when the proxy refuses or does not answer.
  bool open(std::uint16_t port, std::chrono::seconds limit = std::chrono::seconds(10)) {
    control_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control_ < 0 || udp_ < 0) return false;
    set_timeout(control_, limit);
    sockaddr_in proxy = loopback(port);
    if (::connect(control_, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0) return false;
    // The datagrams come from this socket: its port is the one the request declares.
    sockaddr_in self = loopback(0);
    socklen_t len = sizeof self;
    if (::bind(udp_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        ::getsockname(udp_, reinterpret_cast<sockaddr*>(&self), &len) != 0)
      return false;
    if (!send_all({0x05, 0x01, 0x00}) || read_n(2) != Bytes{0x05, 0x00}) return false;
    const auto p = ntohs(self.sin_port);
    if (!send_all({0x05, 0x03, 0x00, 0x01, 127, 0, 0, 1, static_cast<std::uint8_t>(p >> 8),
                   static_cast<std::uint8_t>(p)}))
      return false;
    const Bytes reply = read_n(10);
    if (reply.size() != 10 || reply[1] != 0x00 || reply[3] != 0x01) return false;
    // The relay's port; its address is the proxy's, which a client on loopback reaches at 127.0.0.1.
    relay_ = loopback(static_cast<std::uint16_t>((reply[8] << 8) | reply[9]));
    return true;
  }

  // Sends `payload` to host:port, where host is an IPv4 literal or a name, and
  // waits up to `limit` for one reply datagram.
  std::optional<Reply> exchange(const std::string& host, std::uint16_t port, const Bytes& payload,
                                std::chrono::seconds limit = std::chrono::seconds(5)) {
    if (!send(host, port, payload)) return std::nullopt;
    return receive(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  }

  // For an echo peer: sends `payload` again every two seconds (a datagram may
  // be lost on the way) until a reply carries it back, for up to `limit`.
  // Replies to earlier sends that carry something else are skipped.
  std::optional<Reply> echo(const std::string& host, std::uint16_t port, const Bytes& payload,
                            std::chrono::seconds limit) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
      if (!send(host, port, payload)) return std::nullopt;
      const auto resend_at = std::min(deadline, steady_clock::now() + seconds(2));
      for (auto now = steady_clock::now(); now < resend_at; now = steady_clock::now()) {
        auto reply = receive(duration_cast<milliseconds>(resend_at - now) + milliseconds(1));
        if (reply && reply->payload == payload) return reply;
      }
    }
    return std::nullopt;
  }

 private:
  bool send(const std::string& host, std::uint16_t port, const Bytes& payload) {
    Bytes d = {0x00, 0x00, 0x00};
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
      d.push_back(0x01);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&v4);
      d.insert(d.end(), b, b + 4);
    } else {
      d.push_back(0x03);
      d.push_back(static_cast<std::uint8_t>(host.size()));
      d.insert(d.end(), host.begin(), host.end());
    }
    d.push_back(static_cast<std::uint8_t>(port >> 8));
    d.push_back(static_cast<std::uint8_t>(port));
    d.insert(d.end(), payload.begin(), payload.end());
    return ::sendto(udp_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&relay_), sizeof relay_) >= 0;
  }

  // One reply datagram within `limit`, its header split from its payload.
  std::optional<Reply> receive(std::chrono::milliseconds limit) {
    set_timeout(udp_, limit);
    Bytes buf(65536);
    const auto n = ::recv(udp_, buf.data(), buf.size(), 0);
    if (n < 4) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    std::size_t addr_len = 0;
    switch (buf[3]) {
      case 0x01:
        addr_len = 4;
        break;
      case 0x04:
        addr_len = 16;
        break;
      case 0x03:
        addr_len = n > 4 ? 1 + buf[4] : 1;
        break;
      default:
        return std::nullopt;
    }
    const std::size_t end = 4 + addr_len + 2;
    if (buf.size() < end) return std::nullopt;
    return Reply{Bytes(buf.begin() + 3, buf.begin() + static_cast<std::ptrdiff_t>(end)),
                 Bytes(buf.begin() + static_cast<std::ptrdiff_t>(end), buf.end())};
  }

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  // A zero time limit would mean none at all to the socket.
  static void set_timeout(int fd, std::chrono::milliseconds limit) {
    limit = std::max(limit, std::chrono::milliseconds(1));
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool send_all(const Bytes& b) {
    return ::send(control_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  Bytes read_n(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      const auto r = ::read(control_, out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }

  int control_ = -1;
  int udp_ = -1;
  sockaddr_in relay_{};
};

}  // namespace tavo::testing
