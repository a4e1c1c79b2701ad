// The punch socket on loopback: what arrives goes to the punch queue, the
// STUN queue or QUIC, by its first bytes; full queues drop.
#include "engine/mesh/punch_socket.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <mutex>

#include "engine/mesh/punch.hpp"
#include "engine/mesh/tests/helpers.hpp"
#include "lib/async/runtime.hpp"

namespace corvel::mesh {
namespace {

using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using testing::eventually;

// Sends loopback datagrams from a plain client to a PunchSocket and checks where its reader puts
// them: on the punch queue, on the STUN queue or in the batch handler for QUIC. SetUp starts the
// reader on the socket's strand, with a handler that copies QUIC datagrams into a list under the
// mutex, because the test thread reads that list meanwhile. TearDown closes the socket, which ends
// the reader before the fixture is destroyed.
struct PunchSockets : ::testing::Test {
  tavo::async::Runtime rt{"punch-socket", 2};
  std::shared_ptr<PunchSocket> socket;
  std::shared_ptr<DatagramQueue> stun, punch;
  std::mutex mu;
  std::vector<Bytes> quic;
  std::future<void> reader;
  udp::socket client{rt.executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0)};

  void SetUp() override {
    auto ex = asio::make_strand(rt.executor());
    auto made = PunchSocket::create(udp::socket(ex, udp::endpoint(asio::ip::address_v4::loopback(), 0)));
    ASSERT_TRUE(std::holds_alternative<PunchSocket::Made>(made));
    auto& m = std::get<PunchSocket::Made>(made);
    socket = m.socket, stun = m.stun, punch = m.punch;
    reader = asio::co_spawn(ex, socket->run([this](std::span<const PunchSocket::QuicDatagram> batch) {
      std::lock_guard lk(mu);
      for (const auto& d : batch) quic.emplace_back(d.bytes.begin(), d.bytes.end());
    }),
                            asio::use_future);
  }
  void TearDown() override {
    // A failed ASSERT in SetUp leaves the socket null, and GoogleTest still calls TearDown.
    if (!socket) return;
    socket->close();
    EXPECT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
  void send(const Bytes& d) { client.send_to(asio::buffer(d), socket->local_endpoint()); }
  std::size_t quic_count() {
    std::lock_guard lk(mu);
    return quic.size();
  }
};

TEST_F(PunchSockets, EachDatagramGoesItsWay) {
  const Bytes magic(kPunchMagic.begin(), kPunchMagic.end());
  Bytes reply = magic;
  reply.resize(32, 0x02);
  // A 20-byte STUN header with the cookie 21 12 A4 42 at offset 4. The short header below has the
  // same four bytes at offset 1 and still goes to QUIC.
  const Bytes binding = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                         3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
  const Bytes short_header = {0x41, 0x21, 0x12, 0xA4, 0x42, 0, 0, 0, 0};
  const Bytes long_header = {0xC3, 0, 0, 0, 1, 0, 0, 0, 0, 0};
  // Seven bytes of the magic are not enough to count as a punch datagram, so they go to QUIC.
  const Bytes seven(magic.begin(), magic.begin() + 7);
  for (const auto& d : {reply, binding, short_header, long_header, seven}) send(d);
  ASSERT_TRUE(eventually([&] { return quic_count() == 3 && punch->size() == 1 && stun->size() == 1; }));
  auto p = punch->try_receive();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bytes, reply);
  EXPECT_EQ(p->source, client.local_endpoint());
  auto s = stun->try_receive();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bytes, binding);
  // Held until the test body ends, so quic_count(), which takes the same mutex, must not be called
  // after this.
  std::lock_guard lk(mu);
  EXPECT_EQ(quic, (std::vector<Bytes>{short_header, long_header, seven}));
}

TEST_F(PunchSockets, AFullQueueDropsAndQuicStillFlows) {
  Bytes reply(kPunchMagic.begin(), kPunchMagic.end());
  reply.resize(32, 0);
  // One turn more than the queue holds. In that last turn the size already matches before the
  // datagram is read, so the QUIC datagram sent behind it is what shows that the reader went on.
  for (std::size_t i = 0; i < kPunchSocketQueue + 1; ++i) {
    reply.back() = static_cast<std::uint8_t>(i);
    send(reply);
    // Loopback keeps every datagram when the reader keeps pace.
    ASSERT_TRUE(eventually([&] { return punch->size() == std::min(i + 1, kPunchSocketQueue); }));
  }
  send(Bytes{0x41, 1, 2, 3, 4, 5, 6, 7, 8});  // behind the dropped one: still read
  ASSERT_TRUE(eventually([&] { return quic_count() == 1; }));
  EXPECT_EQ(punch->size(), kPunchSocketQueue);
  // Byte 0 marks the first datagram sent: a full queue keeps what it has and drops the newcomer.
  EXPECT_EQ(punch->try_receive()->bytes.back(), 0);
}

TEST_F(PunchSockets, CloseEndsTheReaderAndTheQueues) {
  // TearDown closes the socket a second time, so close() has to allow being repeated.
  socket->close();
  EXPECT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(stun->is_closed());
  EXPECT_TRUE(punch->is_closed());
}

}  // namespace
}  // namespace corvel::mesh
