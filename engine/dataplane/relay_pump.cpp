
/*
 * Carries datagrams over a byte stream, each framed by a two-byte big-endian length. The pump runs
 * one loop per direction, and whichever ends first, on a closed channel or a stream failure, takes
 * the whole relay down with it.
 */
#include "engine/dataplane/outbound.hpp"
#include "lib/async/select.hpp"

namespace corvel::dataplane {

asio::awaitable<std::optional<Bytes>> read_relay_datagram(ByteStream& stream) {
  try {
    std::uint8_t head[2];
    std::size_t got = 0;
    while (got < 2) {
      const auto n = co_await stream.read_some(std::span<std::uint8_t>(head + got, 2 - got));
      if (n == 0) co_return std::nullopt;
      got += n;
    }
    // Bytes 0x01 0x2C give 1 * 256 + 44 = 300. A length of 0 skips the loop below and yields an
    // empty datagram, which is distinct from the nullopt that ends the relay.
    const std::size_t len = (std::size_t(head[0]) << 8) | head[1];
    if (len > kMaxRelayDatagram) co_return std::nullopt;
    Bytes out(len);
    got = 0;
    while (got < len) {
      const auto n = co_await stream.read_some(std::span<std::uint8_t>(out).subspan(got));
      if (n == 0) co_return std::nullopt;
      got += n;
    }
    co_return out;
  } catch (const std::system_error&) {
    co_return std::nullopt;
  }
}

asio::awaitable<bool> write_relay_datagram(ByteStream& stream, std::span<const std::uint8_t> datagram) {
  // True here means the stream is still usable: an oversized datagram is dropped before any byte
  // is written, so framing stays intact.
  if (datagram.size() > kMaxRelayDatagram) co_return true;
  Bytes buf;
  buf.reserve(2 + datagram.size());
  buf.push_back(static_cast<std::uint8_t>(datagram.size() >> 8));
  buf.push_back(static_cast<std::uint8_t>(datagram.size()));
  buf.insert(buf.end(), datagram.begin(), datagram.end());
  try {
    // Prefix and payload go out in one write.
    co_await stream.write_all(buf);
  } catch (const std::system_error&) {
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> run_relay_pump(
    std::shared_ptr<ByteStream> stream,
    std::shared_ptr<tavo::async::Channel<std::shared_ptr<const Bytes>>> outgoing,
    std::shared_ptr<tavo::async::Channel<Bytes>> incoming) {
  using namespace tavo::async::awaitable_operators;
  auto up = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto d = co_await outgoing->receive();
      if (!d) co_return;
      if (!*d) continue;
      if (!co_await write_relay_datagram(*stream, **d)) co_return;
    }
  };
  auto down = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto d = co_await read_relay_datagram(*stream);
      if (!d) co_return;
      // Only a closed channel stops the loop; reading never waits for the consumer.
      if (incoming->try_send(std::move(*d)) == tavo::async::TrySend::closed) co_return;
    }
  };
  co_await (up() || down());
  // Closing all three tells the users of both channels that the relay has ended.
  stream->close();
  outgoing->close();
  incoming->close();
}

}  // namespace corvel::dataplane
