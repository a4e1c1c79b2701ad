// Streams a peer opens on a direct path, served toward local services. The
// connection is stood in for by loopback TCP streams: each accepted
// connection is one stream the peer opened.
#include "engine/mesh/p2p_inbound.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <mutex>
#include <thread>

#include "engine/dataplane/outbound.hpp"
#include "engine/infra/base/log.hpp"
#include "engine/mesh/tests/helpers.hpp"
#include "lib/async/runtime.hpp"

namespace corvel::mesh {
namespace {

using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using testing::eventually;

// Runs serve_p2p_inbound over loopback sockets and checks how it treats good, bad and refused
// stream headers, UDP framing and a quiet relay. A test calls start(), opens a TCP connection
// whose first bytes are the stream header, and then talks to an echo service on the port that
// header names. The server and the echo coroutines run on the runtime while the test thread uses
// blocking socket calls, so captured log lines are kept under a mutex.
asio::awaitable<void> echo_tcp(std::shared_ptr<tcp::acceptor> acc) {
  for (;;) {
    std::error_code ec;
    auto s = std::make_shared<tcp::socket>(
        co_await acc->async_accept(asio::redirect_error(asio::use_awaitable, ec)));
    if (ec) co_return;
    // The socket is a parameter because parameters are kept in the coroutine frame. A capture
    // would belong to the temporary lambda, which is gone before the echo loop has finished.
    asio::co_spawn(
        acc->get_executor(),
        [](std::shared_ptr<tcp::socket> s) -> asio::awaitable<void> {
          char buf[4096];
          for (;;) {
            std::error_code ec;
            auto n =
                co_await s->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            co_await asio::async_write(*s, asio::buffer(buf, n),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
          }
        }(s),
        asio::detached);
  }
}

asio::awaitable<void> echo_udp(std::shared_ptr<udp::socket> s) {
  char buf[2048];
  for (;;) {
    udp::endpoint from;
    std::error_code ec;
    auto n = co_await s->async_receive_from(asio::buffer(buf), from,
                                            asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // A failed send is ignored; only a receive error ends the loop, which is what closing the
    // socket at the end of a test brings about.
    co_await s->async_send_to(asio::buffer(buf, n), from, asio::redirect_error(asio::use_awaitable, ec));
  }
}

// A header of exactly `size` bytes: the three fields and a padding entry
// the reader skips.
Bytes padded_header(std::uint8_t proto, std::uint16_t dst_port, std::size_t size) {
  Bytes framed = dataplane::encode_stream_open(proto, 1, dst_port);
  // The two-byte big-endian length prefix is cut off here and written anew once the map is padded,
  // so `size` counts the map alone and the result is two bytes longer.
  Bytes map(framed.begin() + 2, framed.end());
  map[0] = 0x84;  // fixmap of four entries
  for (std::uint8_t c : {std::uint8_t{0xA3}, std::uint8_t{'p'}, std::uint8_t{'a'}, std::uint8_t{'d'}})
    map.push_back(c);
  // The 3 is the str16 marker and its two length bytes, so a map of 30 bytes padded to 1024 gets
  // 991 fill bytes: 30 + 3 + 991 = 1024. `size` must be at least map.size() + 3, or the unsigned
  // subtraction wraps.
  const std::size_t fill = size - map.size() - 3;
  map.push_back(0xDA);
  map.push_back(static_cast<std::uint8_t>(fill >> 8));
  map.push_back(static_cast<std::uint8_t>(fill));
  map.insert(map.end(), fill, 'x');
  Bytes out{static_cast<std::uint8_t>(map.size() >> 8), static_cast<std::uint8_t>(map.size())};
  out.insert(out.end(), map.begin(), map.end());
  return out;
}

struct P2pInbound : ::testing::Test {
  tavo::async::VirtualClock vclock;  // outlives the runtime
  tavo::async::Runtime rt{"p2p-inbound", 2};
  std::shared_ptr<tcp::acceptor> streams =
      std::make_shared<tcp::acceptor>(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::shared_ptr<tcp::acceptor> echo =
      std::make_shared<tcp::acceptor>(rt.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::shared_ptr<tavo::async::TaskTracker> tasks = std::make_shared<tavo::async::TaskTracker>();
  tavo::async::CancelToken token;
  std::vector<std::uint16_t> own;
  std::future<void> served;
  std::mutex mu;
  std::vector<std::string> debug_lines;

  corvel::log::Level saved_level = corvel::log::max_level();
  void start(tavo::async::Clock& clock) {
    corvel::log::set_max_level(corvel::log::Level::Debug);
    corvel::log::set_record_observer([this](const corvel::log::Record& r) {
      std::lock_guard lk(mu);
      debug_lines.emplace_back(r.message);
    });
    asio::co_spawn(rt.executor(), echo_tcp(echo), asio::detached);
    P2pInboundOptions o{.local = {.local_ipv4 = []() -> std::optional<asio::ip::address_v4> { return std::nullopt; },
                                  .own_ports = [this] { return own; }}};
    o.clock = &clock;
    o.tasks = tasks;
    AcceptStream accept = [acc = streams]() -> asio::awaitable<std::unique_ptr<ByteStream>> {
      std::error_code ec;
      auto s = co_await acc->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return nullptr;
      co_return std::make_unique<tavo::io::TcpStream>(std::move(s));
    };
    served = asio::co_spawn(asio::make_strand(rt.executor()), serve_p2p_inbound(accept, 7, token, o),
                            asio::use_future);
  }
  void TearDown() override {
    // Cancelling comes first because nothing here closes `streams`, so the server would go on
    // waiting in accept. The log observer is removed only after the wait for the tracked tasks,
    // since their messages are written into this fixture.
    token.cancel();
    if (served.valid()) {
      EXPECT_EQ(served.wait_for(5s), std::future_status::ready);
    }
    echo->close();
    EXPECT_TRUE(tasks->wait_for(5000ms));
    corvel::log::set_record_observer(nullptr);
    corvel::log::set_max_level(saved_level);
  }
  tcp::socket open_stream(const Bytes& header) {
    tcp::socket s(rt.executor());
    s.connect(streams->local_endpoint());
    asio::write(s, asio::buffer(header));
    return s;
  }
  // True when the stream ends (the far side finished or dropped it).
  static bool ended(tcp::socket& s) {
    char c;
    std::error_code ec;
    // Blocks until a byte or the end arrives. End of file and a reset both set ec and count as
    // ended; a byte that does arrive is consumed and gives false.
    const auto n = s.read_some(asio::buffer(&c, 1), ec);
    return ec || n == 0;
  }
  bool logged(std::string_view prefix) {
    std::lock_guard lk(mu);
    for (const auto& l : debug_lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  void expect_echo(tcp::socket& s) {
    const std::string msg = "through the direct path";
    asio::write(s, asio::buffer(msg));
    std::string back(msg.size(), '\0');
    asio::read(s, asio::buffer(back));
    EXPECT_EQ(back, msg);
  }
};

TEST_F(P2pInbound, HeadersUpTo1024BytesAreReadAndABadOneDropsOnlyItsStream) {
  start(tavo::async::system_clock());
  const auto port = echo->local_endpoint().port();
  // 1025 is one byte past the limit, while the 1024-byte header further down must still reach the
  // echo service. Opening the good streams after the bad ones shows that the server went on
  // accepting.
  auto too_long = open_stream(padded_header(1, port, 1025));
  EXPECT_TRUE(ended(too_long));
  // The prefix announces three bytes and all three follow, but 0x01 is a MessagePack integer, so
  // this header fails on its content and not on its length.
  auto not_a_map = open_stream(Bytes{0x00, 0x03, 0x01, 0x02, 0x03});
  EXPECT_TRUE(ended(not_a_map));
  EXPECT_TRUE(eventually([&] { return logged("mesh p2p inbound bad stream header: "); }));
  auto longest = open_stream(padded_header(1, port, 1024));
  expect_echo(longest);
  auto plain = open_stream(dataplane::encode_stream_open(1, 40000, port));
  expect_echo(plain);
}

TEST_F(P2pInbound, TheEnginesOwnListenersAndUnservedPortsAreRefused) {
  // Filled before start() because the server's callback reads it without a lock. The echo service
  // really listens on this port, so the stream cannot end merely because a connect failed.
  own = {echo->local_endpoint().port()};
  start(tavo::async::system_clock());
  auto refused = open_stream(dataplane::encode_stream_open(1, 1, echo->local_endpoint().port()));
  EXPECT_TRUE(ended(refused));
  auto port_zero = open_stream(dataplane::encode_stream_open(1, 1, 0));
  EXPECT_TRUE(ended(port_zero));
}

TEST_F(P2pInbound, UdpDatagramsCrossFramedAndAnOversizedFrameEndsTheRelay) {
  start(tavo::async::system_clock());
  auto udp_echo =
      std::make_shared<udp::socket>(rt.executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(rt.executor(), echo_udp(udp_echo), asio::detached);
  auto s = open_stream(dataplane::encode_stream_open(2, 5353, udp_echo->local_endpoint().port()));
  for (std::size_t size : {std::size_t{1}, std::size_t{1500}}) {
    Bytes d(size, static_cast<std::uint8_t>(size));
    // Each datagram travels behind a two-byte big-endian length: 1500 is 0x05DC, sent as 05 DC and
    // read back as (5 << 8) | 220 = 1500.
    Bytes framed{static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    framed.insert(framed.end(), d.begin(), d.end());
    asio::write(s, asio::buffer(framed));
    std::uint8_t len[2];
    asio::read(s, asio::buffer(len));
    ASSERT_EQ((std::size_t(len[0]) << 8) | len[1], size);
    Bytes back(size);
    asio::read(s, asio::buffer(back));
    EXPECT_EQ(back, d);
  }
  const std::uint8_t oversized[] = {0x05, 0xDD};  // 1501
  // Only the length is sent, so the relay has to end on these two bytes without waiting for a
  // payload.
  asio::write(s, asio::buffer(oversized));
  EXPECT_TRUE(ended(s));
  udp_echo->close();
}

// A direct path keeps a quiet UDP flow: no timer ends it, an hour later it still carries.
TEST_F(P2pInbound, AQuietUdpRelayHasNoIdleLimit) {
  // With the virtual clock in the server's options, an idle timer set on it would show in
  // pending() and fire at the advance below, and the hour costs no real time.
  start(vclock);
  auto udp_echo =
      std::make_shared<udp::socket>(rt.executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(rt.executor(), echo_udp(udp_echo), asio::detached);
  auto s = open_stream(dataplane::encode_stream_open(2, 5353, udp_echo->local_endpoint().port()));
  auto round_trip = [&](std::uint8_t b) {
    const std::uint8_t framed[] = {0x00, 0x01, b};
    asio::write(s, asio::buffer(framed));
    std::uint8_t back[3];
    asio::read(s, asio::buffer(back));
    return back[2] == b && back[1] == 1;
  };
  ASSERT_TRUE(round_trip(1));
  EXPECT_EQ(vclock.pending(), 0u);  // the relay runs and waits on no clock
  vclock.advance(3600s);
  ASSERT_TRUE(round_trip(2));
  EXPECT_EQ(tasks->active(), 1u);
  udp_echo->close();
}

}  // namespace
}  // namespace corvel::mesh
