// The relay datagram framing and pump on a loopback TCP pair: the pump's
// stream on one end, the test's raw socket on the other.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <future>

#include "engine/dataplane/outbound.hpp"
#include "lib/async/runtime.hpp"

namespace corvel::dataplane {
namespace {

using asio::ip::tcp;
using Outgoing = tavo::async::Channel<std::shared_ptr<const Bytes>>;
using Incoming = tavo::async::Channel<Bytes>;

// Runs the relay pump over a real loopback TCP connection and checks both directions of its
// framing and both ways it ends. Datagrams sent on `out` come back as raw bytes from `far`; bytes
// written to `far` come back as datagrams on `in`. `rt` is declared before the socket that uses
// its executor, so it is also destroyed after it.
struct RelayPump : ::testing::Test {
  tavo::async::Runtime rt{"relay-pump", 2};
  tcp::socket far{rt.executor()};
  std::shared_ptr<ByteStream> near;
  std::shared_ptr<Outgoing> out = std::make_shared<Outgoing>(512);
  std::shared_ptr<Incoming> in = std::make_shared<Incoming>(512);
  std::future<void> pump;

  void SetUp() override {
    // Port 0 lets the system pick a free port; the listen backlog completes the blocking connect
    // before accept is called.
    tcp::acceptor acc(rt.executor(), {asio::ip::address_v4::loopback(), 0});
    far.connect(acc.local_endpoint());
    near = std::make_shared<tavo::io::TcpStream>(acc.accept());
    pump = asio::co_spawn(asio::make_strand(rt.executor()), run_relay_pump(near, out, in), asio::use_future);
  }
  void TearDown() override {
    out->close();
    EXPECT_TRUE(pump_ends());
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(asio::make_strand(rt.executor()), std::move(a), asio::use_future).get();
  }
  // Blocks until exactly n bytes have arrived, so a test asks only for bytes it expects.
  Bytes read_far(std::size_t n) {
    Bytes b(n);
    asio::read(far, asio::buffer(b));
    return b;
  }
  // wait_for leaves the result in the future, so a test and then TearDown can both ask.
  bool pump_ends() { return pump.wait_for(std::chrono::seconds(10)) == std::future_status::ready; }
};

TEST_F(RelayPump, FramesEachDatagramWithItsLength) {
  // (datagram size, bytes on the stream): the empty datagram is 00 00; one over
  // 1500 bytes is dropped and the next goes out normally.
  ASSERT_TRUE(run(out->send(std::make_shared<const Bytes>())));
  EXPECT_EQ(read_far(2), (Bytes{0, 0}));
  ASSERT_TRUE(run(out->send(std::make_shared<const Bytes>(Bytes(1501, 7)))));
  ASSERT_TRUE(run(out->send(std::make_shared<const Bytes>(Bytes(1500, 9)))));
  // 0x05DC is 5 * 256 + 220 = 1500; had the 1501-byte datagram gone out, its header would come
  // first.
  auto head = read_far(2);
  EXPECT_EQ(head, (Bytes{0x05, 0xDC}));
  EXPECT_EQ(read_far(1500), Bytes(1500, 9));
}

TEST_F(RelayPump, DeliversFramedDatagramsFromTheStream) {
  const Bytes wire{0, 3, 'a', 'b', 'c', 0, 0, 0, 1, 'z'};
  asio::write(far, asio::buffer(wire));
  EXPECT_EQ(run(in->receive()), (Bytes{'a', 'b', 'c'}));
  // A zero length still delivers a datagram, an empty one.
  EXPECT_EQ(run(in->receive()), Bytes{});
  EXPECT_EQ(run(in->receive()), (Bytes{'z'}));
}

TEST_F(RelayPump, ALengthOverFifteenHundredEndsThePump) {
  // The header alone is sent, so the pump has to end on the length without waiting for a payload.
  const Bytes wire{0x05, 0xDD};  // 1501
  asio::write(far, asio::buffer(wire));
  ASSERT_TRUE(pump_ends());
  EXPECT_FALSE(run(in->receive()));
  EXPECT_TRUE(out->is_closed());
}

TEST_F(RelayPump, TheFlowsEndClosesTheStream) {
  out->close();
  ASSERT_TRUE(pump_ends());
  std::error_code ec;
  std::uint8_t b = 0;
  // The fixture still holds `near`, so this end of file comes from the pump closing the stream,
  // not from its last owner going away.
  EXPECT_EQ(far.read_some(asio::buffer(&b, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(in->is_closed());
}

}  // namespace
}  // namespace corvel::dataplane
