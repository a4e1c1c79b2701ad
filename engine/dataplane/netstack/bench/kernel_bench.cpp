// Bulk TCP from the Linux kernel through a TUN device into one netstack, beside the same
// transfer from the kernel to the kernel over a veth pair (MTU 1500 both), in one run:
// the netstack's rate as a ratio of the kernel's own stack. Needs root and /dev/net/tun.
//   counters: kernel_Gbps, netstack_Gbps, ratio (netstack / kernel)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "engine/dataplane/netstack/netstack.hpp"
#include "engine/dataplane/netstack/tests/netns_tun.hpp"

namespace corvel::netstack {
namespace {

using test::kKernelPeerTun;
using test::NetnsTun;
using tavo::testing::in_netns;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBytes = std::size_t{16} << 20;  // per transfer
constexpr std::uint16_t kPort = 5001;

sockaddr_in v4(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

int socket_in(int nsfd) {
  int fd = -1;
  in_netns(nsfd, [&] { fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  return fd;
}

// Sends kBytes over a new connection of `fd` (made in the client namespace) and waits
// for the receiver's close, so the time covers delivery. Seconds, or a negative value.
double timed_transfer(int fd, const sockaddr_in& to) {
  const auto start = Clock::now();
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  std::vector<std::uint8_t> chunk(65536, 0x5a);
  for (std::size_t sent = 0; ok && sent < kBytes;) {
    const ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), kBytes - sent), MSG_NOSIGNAL);
    if (n <= 0) ok = false;
    else sent += static_cast<std::size_t>(n);
  }
  if (ok) {
    ::shutdown(fd, SHUT_WR);
    char b[256];
    while (::recv(fd, b, sizeof b, 0) > 0) {
    }
  }
  if (fd >= 0) ::close(fd);
  return ok ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
}

// A kernel receiver in a second namespace, on a veth pair from the client namespace:
// 10.9.0.1 (client side) to 10.9.0.2 (receiver).
class KernelPeer {
 public:
  bool up(const NetnsTun& client) {
    if (!ns_.create("t8v").empty()) return false;
    const auto& a = client.ns;
    if (!a.exec("ip link add vk0 type veth peer name vk1 netns " + ns_.name()) ||
        !a.exec("ip addr add 10.9.0.1/24 dev vk0") || !a.exec("ip link set vk0 mtu 1500 up") ||
        !ns_.exec("ip addr add 10.9.0.2/24 dev vk1") || !ns_.exec("ip link set vk1 mtu 1500 up"))
      return false;
    listen_fd_ = socket_in(ns_.fd());
    const sockaddr_in at = v4("10.9.0.2", kPort);
    const int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listen_fd_, 8) != 0)
      return false;
    server_ = std::thread([this] { serve(); });
    return true;
  }
  ~KernelPeer() {
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (server_.joinable()) server_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

 private:
  void serve() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      while (::recv(c, buf.data(), buf.size(), 0) > 0) {
      }
      ::close(c);
    }
  }
  tavo::testing::Netns ns_;
  int listen_fd_ = -1;
  std::thread server_;
};

// Moves the TUN's packets to and from one netstack on a thread of its own, accepts every
// connection, reads each to its end and then closes it.
class NetstackPeer {
 public:
  explicit NetstackPeer(NetnsTun& env) : env_(env) {
    IoError e;
    ns_.shared->lock.lock_blocking();
    listener_ = netstack_tcp_listen(ns_.shared, &e);
    ns_.shared->lock.unlock();
    input_ = std::make_unique<NetstackInput>(ns_.shared);
    thread_ = std::thread([this] { run(); });
  }
  ~NetstackPeer() {
    stop_ = true;
    thread_.join();
    streams_.clear();
    input_.reset();
    if (listener_) drop_listener(listener_);
  }

 private:
  struct Conn {
    std::unique_ptr<NetstackTcpStream> s;
    bool accepted = false, eof = false;
  };
  void run() {
    const Waker none = [] {};
    std::vector<std::uint8_t> buf(65536);
    auto next_tick = Clock::now();
    while (!stop_) {
      pollfd p{env_.tun.fd, POLLIN, 0};
      ::poll(&p, 1, 1);
      for (;;) {
        const ssize_t n = ::read(env_.tun.fd, buf.data(), buf.size());
        if (n <= 0) break;
        input_->start_send(Bytes(buf.data(), buf.data() + n));
        input_->poll_flush(none);
      }
      if (Clock::now() >= next_tick) {
        netstack_timer_tick(ns_.shared);
        next_tick = Clock::now() + std::chrono::milliseconds(250);
      }
      std::unique_ptr<NetstackTcpStream> s;
      while (listener_poll_accept(*listener_, none, s) == AcceptPoll::Stream) streams_.push_back({std::move(s)});
      for (auto it = streams_.begin(); it != streams_.end();) {
        bool done = false;
        if (!it->accepted) {
          const IoResult r = it->s->poll_pending_accept(none);
          it->accepted = !r.is_pending();
          done = r.is_error();
        }
        while (it->accepted && !done && !it->eof) {
          const IoResult r = it->s->read(none, buf.data(), buf.size());
          if (r.is_pending()) break;
          if (r.is_error()) done = true;
          else if (r.n == 0) it->eof = true;
        }
        if (it->eof && !done) {
          const IoResult r = it->s->shutdown(none);
          done = !r.is_pending();
        }
        it = done ? streams_.erase(it) : std::next(it);
      }
      Bytes out;
      while (ns_.poll_output(none, out) == Netstack::OutPoll::Packet)
        (void)!::write(env_.tun.fd, out.data(), out.size());
    }
  }

  NetnsTun& env_;
  Netstack ns_ = new_netstack();
  std::shared_ptr<NetstackTcpListener> listener_;
  std::unique_ptr<NetstackInput> input_;
  std::list<Conn> streams_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_KernelIntoNetstackVsVeth(benchmark::State& state) {
  NetnsTun env;
  if (auto why = env.up(kKernelPeerTun); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  KernelPeer kernel;
  if (!kernel.up(env)) {
    state.SkipWithError("cannot set up the veth pair and its receiver");
    return;
  }
  NetstackPeer netstack(env);
  double kernel_s = 0, netstack_s = 0;
  for (auto _ : state) {
    const double k = timed_transfer(socket_in(env.ns.fd()), v4("10.9.0.2", kPort));
    const double n = timed_transfer(socket_in(env.ns.fd()), v4("198.18.0.9", kPort));
    if (k < 0 || n < 0) {
      state.SkipWithError("a transfer failed");
      return;
    }
    kernel_s += k;
    netstack_s += n;
    state.SetIterationTime(n);
  }
  const double bits = 8.0 * double(kBytes) * double(state.iterations());
  state.SetBytesProcessed(int64_t(kBytes) * int64_t(state.iterations()));
  state.counters["kernel_Gbps"] = bits / kernel_s / 1e9;
  state.counters["netstack_Gbps"] = bits / netstack_s / 1e9;
  state.counters["ratio"] = kernel_s / netstack_s;
}
BENCHMARK(BM_KernelIntoNetstackVsVeth)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvel::netstack
