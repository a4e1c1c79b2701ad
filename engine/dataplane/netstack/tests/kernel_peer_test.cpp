// The stack against the Linux kernel's own TCP/IP stack: a TUN device in a private network
// namespace carries the kernel's packets to a netstack driven by this test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <thread>

#include "engine/dataplane/netstack/netstack.hpp"
#include "engine/dataplane/netstack/tests/netns_tun.hpp"
#include "platform/tun/tun.hpp"

namespace corvel::netstack {
namespace {

using test::kKernelPeerTun;
using test::NetnsTun;
using test::thread_in_netns;
using Clock = std::chrono::steady_clock;

// Both chances are drawn for each packet in Driver::impaired, on the inbound and the outbound path
// alike. The zero defaults switch impairment off, because a draw from [0, 1) is not below 0.
struct Impairment {
  double loss = 0;     // probability of dropping a packet
  double reorder = 0;  // probability of holding a packet back behind the next one
};

// Moves packets between the TUN device and one netstack, serves TCP streams with an echo
// (or refuses them) and answers UDP datagrams.
class Driver {
 public:
  // The fixed seed 42 repeats the same sequence of draws in each run, though which packet meets
  // which draw still depends on timing. Listener and UDP socket are created while the stack's lock
  // is held.
  Driver(NetnsTun& env, Impairment imp) : env_(env), imp_(imp), rng_(42) {
    ns_ = new_netstack();
    IoError e;
    ns_.shared->lock.lock_blocking();
    listener_ = netstack_tcp_listen(ns_.shared, &e);
    udp_ = netstack_udp_socket(ns_.shared, &e);
    ns_.shared->lock.unlock();
    input_ = std::make_unique<NetstackInput>(ns_.shared);
  }
  // Streams and the UDP socket go first, then the listener, all while ns_ still exists.
  ~Driver() {
    streams_.clear();
    udp_.reset();
    if (listener_) drop_listener(listener_);
  }

  // The first attempt to answer a new stream reads this flag, so a test sets it before run_until.
  bool refuse = false;
  uint8_t refuse_reason = 2;
  std::vector<NetstackDatagram> datagrams;
  // Zero means datagrams are recorded but not answered.
  size_t udp_reply_size = 0;
  // Counts streams that ended either way: a finished shutdown, or a refusal or error.
  size_t closed_streams = 0;

  // Runs on the calling thread and does the work of a whole event loop: device to stack, timer,
  // sockets, stack to device. The wakers passed to the stack are empty because each round polls
  // everything again. Reaching the limit is not reported, so callers must check their own results.
  void run_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    auto next_tick = Clock::now();
    while (!done() && Clock::now() < deadline) {
      // Waiting at most 2 ms keeps timers and streams moving while the device is silent.
      pollfd pfd{env_.tun.fd, POLLIN, 0};
      ::poll(&pfd, 1, 2);
      uint8_t buf[65536];
      // Drains the device until a read yields nothing. This relies on a non-blocking descriptor,
      // since a blocking read would stall the loop here.
      for (;;) {
        ssize_t n = ::read(env_.tun.fd, buf, sizeof buf);
        if (n <= 0) break;
        impaired(Bytes(buf, buf + n), held_in_, [&](Bytes&& p) {
          input_->start_send(std::move(p));
          input_->poll_flush([] {});
        });
      }
      if (Clock::now() >= next_tick) {
        netstack_timer_tick(ns_.shared);
        // Advancing from the planned time rather than from now lets a late loop catch up, one tick
        // per round.
        next_tick += std::chrono::milliseconds(250);
      }
      serve();
      Bytes out;
      // Output is drained after serve(), so what the streams wrote in this round also leaves in
      // this round.
      while (ns_.poll_output([] {}, out) == Netstack::OutPoll::Packet) {
        impaired(std::move(out), held_out_,
                 [&](Bytes&& p) { (void)::write(env_.tun.fd, p.data(), p.size()); });
      }
    }
  }

 private:
  // An echo moves from accepted through eof to shut. The pending bytes have been read from the
  // client but not yet taken by the stack for sending.
  struct Echo {
    std::unique_ptr<NetstackTcpStream> s;
    bool accepted = false, eof = false, shut = false;
    Bytes pending;
  };

  // Passes one packet through loss and reordering. With A in the held slot, the next surviving
  // packet B is delivered first and A right after it, so the order becomes B, A. A lost packet
  // does not release the held one, which waits for the next delivery in its direction.
  void impaired(Bytes&& p, std::optional<Bytes>& held, const std::function<void(Bytes&&)>& deliver) {
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng_) < imp_.loss) return;
    // An occupied slot skips this draw, so at most one packet per direction is held back.
    if (!held && u(rng_) < imp_.reorder) {
      held = std::move(p);
      return;
    }
    deliver(std::move(p));
    if (held) {
      Bytes h = std::move(*held);
      held.reset();
      deliver(std::move(h));
    }
  }

  // Advances each stream as far as it goes without waiting; a pending result leaves the rest to
  // the next round.
  void serve() {
    std::unique_ptr<NetstackTcpStream> s;
    while (listener_poll_accept(
               *listener_, [] {}, s) == AcceptPoll::Stream) {
      Echo e;
      e.s = std::move(s);
      streams_.push_back(std::move(e));
    }
    for (auto it = streams_.begin(); it != streams_.end();) {
      Echo& e = *it;
      bool drop = false;
      // The handshake must be answered before bytes can flow. A stream accepted here goes on to
      // reading in the same pass, while a refused one is dropped below.
      if (!e.accepted) {
        IoResult r =
            refuse ? e.s->poll_pending_reject([] {}, refuse_reason) : e.s->poll_pending_accept([] {});
        if (r.is_pending()) {
          ++it;
          continue;
        }
        e.accepted = true;
        if (refuse || r.is_error()) drop = true;
      }
      // Reading pauses once 256 KiB wait to be echoed, which bounds memory when the client reads
      // slowly. One last read may overshoot the mark by just under 16 KiB.
      while (!drop && !e.eof && e.pending.size() < 256 * 1024) {
        uint8_t buf[16384];
        IoResult r = e.s->read([] {}, buf, sizeof buf);
        if (r.is_pending()) break;
        if (r.is_error()) {
          drop = true;
          break;
        }
        // A ready read of zero bytes is the client's end of stream, not a lack of data.
        if (r.n == 0) {
          e.eof = true;
          break;
        }
        e.pending.insert(e.pending.end(), buf, buf + r.n);
      }
      while (!drop && !e.pending.empty()) {
        IoResult r = e.s->write([] {}, e.pending.data(), e.pending.size());
        if (r.is_pending()) break;
        if (r.is_error()) {
          drop = true;
          break;
        }
        // A write may take part of the buffer; the remainder stays at the front, in order, for the
        // next write.
        e.pending.erase(e.pending.begin(), e.pending.begin() + static_cast<ptrdiff_t>(r.n));
      }
      // Shutting down waits until the echo is fully handed over, since the end of the stream must
      // follow the last echoed byte. A pending shutdown leaves shut false and is tried again next
      // round.
      if (!drop && e.eof && e.pending.empty() && !e.shut) {
        IoResult r = e.s->shutdown([] {});
        if (r.is_ready()) e.shut = true;
        if (r.is_error()) drop = true;
      }
      if (drop || e.shut) {
        ++closed_streams;
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
    NetstackDatagram d;
    while (udp_ && udp_poll_recv(
                       *udp_, [] {}, d) == UdpPoll::Datagram) {
      if (udp_reply_size) {
        Bytes reply(udp_reply_size);
        for (size_t i = 0; i < reply.size(); ++i) reply[i] = uint8_t(i * 7);
        ns_.shared->lock.lock_blocking();
        // The reply swaps the addresses: it leaves from the address the client wrote to, which is
        // passed explicitly as the source. The lock is held around the call because it works on
        // the stack directly.
        auto err = netstack_udp_sendto(*ns_.shared, d.dst, d.src, udp_->pcb, reply.data(), reply.size());
        ns_.shared->lock.unlock();
        EXPECT_FALSE(err.has_value());
      }
      datagrams.push_back(std::move(d));
    }
  }

  NetnsTun& env_;
  Impairment imp_;
  std::mt19937 rng_;
  // Declared before the listener, sockets and streams, so it is destroyed after them.
  Netstack ns_;
  std::shared_ptr<NetstackTcpListener> listener_;
  std::shared_ptr<NetstackUdpSocket> udp_;
  std::unique_ptr<NetstackInput> input_;
  std::vector<Echo> streams_;
  // Separate slots keep packets of the two directions apart, and a held packet survives from one
  // run_until round to the next.
  std::optional<Bytes> held_in_, held_out_;
};

// Both addresses lie inside the prefixes routed into the TUN device, so the kernel sends these
// packets to the netstack.
sockaddr_storage target(bool v6, uint16_t port) {
  sockaddr_storage ss{};
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, "2001:db8:8::9", &a->sin6_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, "198.18.0.9", &a->sin_addr);
  }
  return ss;
}

// A failed connect leaves its errno here and the other fields at their defaults. clean_eof tells
// an orderly end from a reset or a timeout.
struct EchoResult {
  bool connected = false;
  int connect_errno = 0;
  bool same = false;
  bool clean_eof = false;
  size_t received = 0;
};

// Kernel client: sends `data`, half-closes, reads the echo until end of stream.
EchoResult kernel_echo_client(bool v6, const Bytes& data) {
  EchoResult r;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return r;
  // On Linux the send timeout also bounds a blocking connect, here to 20 seconds.
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto ss = target(v6, 443);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) != 0) {
    r.connect_errno = errno;
    close(fd);
    return r;
  }
  r.connected = true;
  // Switched after connect, which should block for its verdict. From here one loop must both send
  // and receive: a client that only sent could block for good, because the echo side stops reading
  // when its replies are not taken.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t sent = 0;
  bool shut = false;
  Bytes got;
  auto deadline = Clock::now() + std::chrono::seconds(90);
  while (Clock::now() < deadline) {
    // POLLOUT is requested only while bytes remain; otherwise a writable socket would end each
    // poll at once and spin the loop.
    pollfd p{fd, short(POLLIN | (sent < data.size() ? POLLOUT : 0)), 0};
    ::poll(&p, 1, 50);
    if (sent < data.size()) {
      ssize_t n = send(fd, data.data() + sent, std::min<size_t>(65536, data.size() - sent), MSG_NOSIGNAL);
      if (n > 0) sent += size_t(n);
    } else if (!shut) {
      // Half-closing tells the echo side that the data is complete, while this side goes on
      // receiving.
      shutdown(fd, SHUT_WR);
      shut = true;
    }
    uint8_t buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.insert(got.end(), buf, buf + n);
    if (n == 0) {
      r.clean_eof = true;
      break;
    }
    // Other errors, such as a reset, end the loop with clean_eof still false.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
  }
  close(fd);
  r.received = got.size();
  r.same = got == data;
  return r;
}

// Equal sizes and seeds give equal bytes, so failures can be repeated.
Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 g(seed);
  for (auto& x : b) x = uint8_t(g());
  return b;
}

struct EchoCase {
  const char* name;
  bool v6;
  size_t bytes;
  Impairment imp;
};

class KernelPeer : public ::testing::TestWithParam<EchoCase> {};

TEST_P(KernelPeer, EchoBothWays) {
  NetnsTun env;
  if (auto why = env.up(kKernelPeerTun); !why.empty()) GTEST_SKIP() << "kernel peer test skipped: " << why;
  const EchoCase& c = GetParam();
  Driver drv(env, c.imp);
  Bytes data = pattern(c.bytes, 7);
  // Set after res is written, and res is read after join(), so the result needs no lock.
  std::atomic<bool> done{false};
  EchoResult res;
  std::thread client = thread_in_netns(env.ns.fd(), [&] {
    res = kernel_echo_client(c.v6, data);
    done = true;
  });
  // The limit exceeds the client's own 20 s for connecting plus 90 s for the echo, so the client
  // gives up first and join() does not wait on a peer nobody serves.
  drv.run_until([&] { return done.load(); }, std::chrono::seconds(120));
  client.join();
  EXPECT_TRUE(res.connected) << "connect errno " << res.connect_errno;
  EXPECT_EQ(res.received, data.size());
  EXPECT_TRUE(res.same) << "echoed bytes differ";
  EXPECT_TRUE(res.clean_eof) << "the stack's FIN did not arrive";
}

// The shifts give sizes in MiB or KiB: 768 << 10 is 786432 bytes. Names become part of the test
// name, so they keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, KernelPeer,
                         ::testing::Values(EchoCase{"ipv4", false, 4 << 20, {}},
                                           EchoCase{"ipv6", true, 2 << 20, {}},
                                           EchoCase{"ipv4_loss_reorder", false, 768 << 10, {0.03, 0.10}},
                                           EchoCase{"ipv6_loss_reorder", true, 512 << 10, {0.03, 0.10}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KernelPeerNetem, EchoUnderNetemLossAndReordering) {
  NetnsTun env;
  if (auto why = env.up(kKernelPeerTun); !why.empty()) GTEST_SKIP() << "kernel peer test skipped: " << why;
  // netem acts on what the kernel transmits into the device, which is the path towards the stack.
  // The delay is needed for reordering: packets picked for it skip the 2 ms and overtake the
  // others.
  if (!env.ns.exec("tc qdisc add dev " + env.dev + " root netem delay 2ms loss 2% reorder 25% 50%"))
    GTEST_SKIP() << "tc netem is unavailable (sch_netem missing); loss and reordering are covered by the "
                    "driver-injected cases";
  // The driver's own impairment also covers the stack's output, which the kernel's queue does not
  // touch.
  Driver drv(env, {0.02, 0.05});
  Bytes data = pattern(512 << 10, 9);
  std::atomic<bool> done{false};
  EchoResult res;
  std::thread client = thread_in_netns(env.ns.fd(), [&] {
    res = kernel_echo_client(false, data);
    done = true;
  });
  drv.run_until([&] { return done.load(); }, std::chrono::seconds(150));
  client.join();
  EXPECT_TRUE(res.same);
  EXPECT_TRUE(res.clean_eof);
}

TEST(KernelPeerMisc, ManyConcurrentConnections) {
  NetnsTun env;
  if (auto why = env.up(kKernelPeerTun); !why.empty()) GTEST_SKIP() << "kernel peer test skipped: " << why;
  Driver drv(env, {});
  constexpr int kClients = 24;
  std::atomic<int> done{0};
  // Sized up front, so each thread writes its own element and the vector does not reallocate under
  // them.
  std::vector<EchoResult> res(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(thread_in_netns(env.ns.fd(), [&, i] {
      // Odd clients use IPv6, and a different seed per client makes bytes crossing between
      // connections show up as a mismatch.
      res[i] = kernel_echo_client(i % 2 == 1, pattern(96 << 10, uint32_t(100 + i)));
      done++;
    }));
  drv.run_until([&] { return done.load() == kClients; }, std::chrono::seconds(120));
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(res[i].same) << "client " << i << " received " << res[i].received;
    EXPECT_TRUE(res[i].clean_eof) << "client " << i;
  }
  // A client sees its end of stream after the driver's shutdown, which is counted in the same
  // pass, so the total is complete here.
  EXPECT_EQ(drv.closed_streams, size_t(kClients));
}

TEST(KernelPeerMisc, RefusedHandshakeIsConnectionRefused) {
  NetnsTun env;
  if (auto why = env.up(kKernelPeerTun); !why.empty()) GTEST_SKIP() << "kernel peer test skipped: " << why;
  Driver drv(env, {});
  drv.refuse = true;
  std::atomic<bool> done{false};
  EchoResult res;
  std::thread client = thread_in_netns(env.ns.fd(), [&] {
    res = kernel_echo_client(false, Bytes(10, 1));
    done = true;
  });
  drv.run_until([&] { return done.load(); }, std::chrono::seconds(30));
  client.join();
  EXPECT_FALSE(res.connected);
  // A connect that merely timed out would leave a different errno, so this proves that the refusal
  // reached the kernel.
  EXPECT_EQ(res.connect_errno, ECONNREFUSED);
}

TEST(KernelPeerMisc, UdpWithExplicitSourceAndFragments) {
  NetnsTun env;
  if (auto why = env.up(kKernelPeerTun); !why.empty()) GTEST_SKIP() << "kernel peer test skipped: " << why;
  Driver drv(env, {});
  drv.udp_reply_size = 3000;  // leaves the stack as IPv4 fragments
  std::atomic<bool> done{false};
  Bytes sent = pattern(4000, 3), got;
  sockaddr_in from{};
  std::thread client = thread_in_netns(env.ns.fd(), [&] {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Keeps the don't-fragment bit off, so the kernel may split the 4000-byte datagram.
    int off = IP_PMTUDISC_DONT;
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &off, sizeof off);
    // The 10 s receive limit ends the client before the driver's 20 s run out, even if no reply
    // comes.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto ss = target(false, 5353);
    sendto(fd, sent.data(), sent.size(), 0, reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in));
    uint8_t buf[65536];
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n > 0) got.assign(buf, buf + n);
    close(fd);
    done = true;
  });
  drv.run_until([&] { return done.load(); }, std::chrono::seconds(20));
  client.join();
  // Exactly one datagram must surface, however many fragments carried it.
  ASSERT_EQ(drv.datagrams.size(), 1u);
  EXPECT_EQ(drv.datagrams[0].payload, sent) << "kernel fragments reassembled by the stack";
  EXPECT_EQ(drv.datagrams[0].dst.to_string(), "198.18.0.9:5353");
  ASSERT_EQ(got.size(), 3000u) << "stack fragments reassembled by the kernel";
  char a[32];
  inet_ntop(AF_INET, &from.sin_addr, a, sizeof a);
  // The client sees the reply come from the address and port it wrote to, which shows that the
  // explicit source was used.
  EXPECT_STREQ(a, "198.18.0.9");
  EXPECT_EQ(ntohs(from.sin_port), 5353);
}

}  // namespace
}  // namespace corvel::netstack
