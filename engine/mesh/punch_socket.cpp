#include "engine/mesh/punch_socket.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/mesh/punch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace corvel::mesh {

std::variant<PunchSocket::Made, std::string> PunchSocket::create(asio::ip::udp::socket socket) {
  std::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return ec.message();
  auto inner = std::make_shared<tavo::quic::UdpDatagramSocket>(std::move(socket));
#ifdef UDP_GRO
  // One datagram per read: the batch reader's slots hold single datagrams.
  int off = 0;
  ::setsockopt(inner->socket().native_handle(), SOL_UDP, UDP_GRO, &off, sizeof off);
#endif
  auto stun = std::make_shared<DatagramQueue>(kPunchSocketQueue);
  auto punch = std::make_shared<DatagramQueue>(kPunchSocketQueue);
  auto made = std::shared_ptr<PunchSocket>(new PunchSocket(std::move(inner), stun, punch));
  return Made{std::move(made), std::move(stun), std::move(punch)};
}

void PunchSocket::send_to(std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint& to) {
  inner_->send_to(bytes, to);  // loss is the sender's business
}

void PunchSocket::send_segments(std::span<const std::uint8_t> bytes, std::size_t segment,
                                const asio::ip::udp::endpoint& to) {
  inner_->send_segments(bytes, segment, to);
}

asio::ip::udp::endpoint PunchSocket::local_endpoint() const { return inner_->local_endpoint(); }

bool PunchSocket::divert(std::span<const std::uint8_t> d, const asio::ip::udp::endpoint& from) {
  const auto kind = classify_punch_datagram(d);
  if (kind == PunchDatagram::Quic) return true;
  ReceivedDatagram copy{std::vector<std::uint8_t>(d.begin(), d.end()), from};
  (kind == PunchDatagram::Punch ? punch_ : stun_)->try_send(copy);  // full or closed: dropped
  return false;
}

namespace {
// Datagrams taken per system call, and the room of each (the mesh endpoint
// accepts UDP payloads of 1,472 bytes; STUN and punch datagrams are smaller).
constexpr std::size_t kBatch = 16;
constexpr std::size_t kSlot = 2048;
// System calls per wake-up before the reader lets the other tasks of its strand run.
constexpr int kBatchesPerWake = 8;
}  // namespace

asio::awaitable<void> PunchSocket::run(QuicSink quic) {
  auto self = shared_from_this();
  std::vector<std::uint8_t> slots(kBatch * kSlot);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iovs{};
  std::array<sockaddr_storage, kBatch> names{};
  std::vector<QuicDatagram> stay;
  stay.reserve(kBatch);
  for (;;) {
    std::error_code ec;
    co_await socket_.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
    for (int round = 0; round < kBatchesPerWake; ++round) {
      for (std::size_t i = 0; i < kBatch; ++i) {
        iovs[i] = {slots.data() + i * kSlot, kSlot};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &names[i];
        msgs[i].msg_hdr.msg_namelen = sizeof names[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      const int got = ::recvmmsg(socket_.native_handle(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        continue;  // an error queued for the socket (ICMP): the next datagram may be fine
      }
      stay.clear();
      for (int i = 0; i < got; ++i) {
        const auto& mh = msgs[static_cast<std::size_t>(i)].msg_hdr;
        if (mh.msg_flags & MSG_TRUNC) continue;  // larger than anything this socket carries
        asio::ip::udp::endpoint from;
        const auto len = std::min<std::size_t>(mh.msg_namelen, from.capacity());
        std::memcpy(from.data(), &names[static_cast<std::size_t>(i)], len);
        from.resize(len);
        const std::span<const std::uint8_t> d(slots.data() + static_cast<std::size_t>(i) * kSlot,
                                              msgs[static_cast<std::size_t>(i)].msg_len);
        if (divert(d, from)) stay.push_back({d, from});
      }
      if (!stay.empty() && quic) quic(std::span<const QuicDatagram>(stay.data(), stay.size()));
      if (static_cast<std::size_t>(got) < kBatch) break;
    }
  }
}

void PunchSocket::close() {
  stun_->close();
  punch_->close();
  // On the socket's own executor: never closed under a read another thread starts.
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    std::error_code ec;
    self->socket_.close(ec);
  });
}

}  // namespace corvel::mesh
