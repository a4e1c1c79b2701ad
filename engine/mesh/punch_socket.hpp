// The punch socket of one peer's punch session: one bound UDP socket that
// carries the punch-server probes, the ICE connectivity checks and the direct
// QUIC connection, so that the address pair ICE finds is the one QUIC uses.
// Every datagram read from it goes one of three ways:
//   - starting with the punch magic: a copy into the punch queue;
//   - STUN (top bits 00, magic cookie at bytes 4-7): a copy into the STUN queue;
//   - anything else, and anything shorter than 8 bytes: to QUIC, uncopied.
// Both queues hold 128 datagrams; one that finds its queue full or closed is
// dropped. Reading takes what is queued on the socket in batches (recvmmsg)
// and hands QUIC the datagrams of a batch that stay for it together, so that
// its connections answer once per batch. Sending (the manager's probes, the
// ICE checks, QUIC) goes straight to the socket from any task; runs of QUIC
// datagrams go out in one system call.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lib/async/channel.hpp"
#include "lib/quic/quic.hpp"

namespace corvel::mesh {

inline constexpr std::size_t kPunchSocketQueue = 128;

struct ReceivedDatagram {
  std::vector<std::uint8_t> bytes;
  asio::ip::udp::endpoint source;
};
using DatagramQueue = tavo::async::Channel<ReceivedDatagram>;

class PunchSocket final : public tavo::quic::DatagramSocket,
                          public std::enable_shared_from_this<PunchSocket> {
 public:
  // One received datagram that stays for QUIC (valid during the sink's call).
  struct QuicDatagram {
    std::span<const std::uint8_t> bytes;
    asio::ip::udp::endpoint source;
  };
  // Where QUIC's datagrams go, the ones of one batch in order (the endpoint's on_packet).
  using QuicSink = std::function<void(std::span<const QuicDatagram>)>;
  struct Made {
    std::shared_ptr<PunchSocket> socket;
    std::shared_ptr<DatagramQueue> stun;
    std::shared_ptr<DatagramQueue> punch;
  };
  // Wraps a bound UDP socket; the error text when it cannot be made non-blocking.
  static std::variant<Made, std::string> create(asio::ip::udp::socket socket);

  void send_to(std::span<const std::uint8_t> bytes, const asio::ip::udp::endpoint& to) override;
  void send_segments(std::span<const std::uint8_t> bytes, std::size_t segment,
                     const asio::ip::udp::endpoint& to) override;
  asio::ip::udp::endpoint local_endpoint() const override;

  // Reads until the socket is closed; QUIC's datagrams go to `quic`.
  asio::awaitable<void> run(QuicSink quic);
  // Closes the socket (the reader ends) and both queues.
  void close();

  // Sends the punch and STUN datagrams to their queues; true when the datagram stays for QUIC.
  bool divert(std::span<const std::uint8_t> datagram, const asio::ip::udp::endpoint& from);

 private:
  PunchSocket(std::shared_ptr<tavo::quic::UdpDatagramSocket> inner, std::shared_ptr<DatagramQueue> stun,
              std::shared_ptr<DatagramQueue> punch)
      : inner_(std::move(inner)), socket_(inner_->socket()), stun_(std::move(stun)), punch_(std::move(punch)) {}
  // The socket as the QUIC implementation wraps it: its sending (segmentation
  // offload or sendmmsg) is the punch socket's; reading is the punch socket's own.
  std::shared_ptr<tavo::quic::UdpDatagramSocket> inner_;
  asio::ip::udp::socket& socket_;
  std::shared_ptr<DatagramQueue> stun_;
  std::shared_ptr<DatagramQueue> punch_;
};

}  // namespace corvel::mesh
