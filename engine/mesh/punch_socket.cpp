#include "engine/mesh/punch_socket.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/mesh/punch.hpp"

namespace corvel::mesh {

std::variant<PunchSocket::Made, std::string> PunchSocket::create(asio::ip::udp::socket socket) {
  std::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return ec.message();
  auto stun = std::make_shared<DatagramQueue>(kPunchSocketQueue);
  auto punch = std::make_shared<DatagramQueue>(kPunchSocketQueue);
  auto made = std::shared_ptr<PunchSocket>(new PunchSocket(std::move(socket), stun, punch));
  return Made{std::move(made), std::move(stun), std::move(punch)};
}

void PunchSocket::send_to(std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint& to) {
  std::error_code ec;
  socket_.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);  // loss is the sender's business
}

asio::ip::udp::endpoint PunchSocket::local_endpoint() const {
  std::error_code ec;
  return socket_.local_endpoint(ec);
}

void PunchSocket::dispatch(std::span<const std::uint8_t> d, const asio::ip::udp::endpoint& from,
                           const QuicSink& quic) {
  const auto kind = classify_punch_datagram(d);
  if (kind == PunchDatagram::Quic) {
    if (quic) quic(d, from);
    return;
  }
  ReceivedDatagram copy{std::vector<std::uint8_t>(d.begin(), d.end()), from};
  (kind == PunchDatagram::Punch ? punch_ : stun_)->try_send(copy);  // full or closed: dropped
}

asio::awaitable<void> PunchSocket::run(QuicSink quic) {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    asio::ip::udp::endpoint from;
    std::error_code ec;
    const std::size_t n = co_await socket_.async_receive_from(asio::buffer(buf), from,
                                                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !socket_.is_open()) co_return;
    if (ec) continue;  // e.g. an ICMP error reported on the socket
    dispatch(std::span<const std::uint8_t>(buf.data(), n), from, quic);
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
