/*
 * Moves payload between a caller and a RealityClient, which works only on memory buffers, while
 * the code here does the awaiting on the transport. reality_connect drives the handshake by
 * alternating between sending the client's pending output and feeding it what the transport
 * delivers. On success it hands both objects to a RealityStream, which goes on feeding and
 * draining the same client. Handshake failures come back inside ConnectResult, whereas the
 * stream's own methods throw std::system_error.
 */
#include "lib/reality/stream.hpp"

#include <array>

namespace tavo::reality {

namespace {
class RealityCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "reality"; }
  std::string message(int v) const override { return reality_error_text(static_cast<RealityError>(v)); }
};
}  // namespace

const std::error_category& reality_category() {
  // Error categories compare by address, so there must be a single instance; the function-local
  // static provides it.
  static RealityCategory c;
  return c;
}

std::error_code make_error_code(RealityError e) { return {static_cast<int>(e), reality_category()}; }

RealityStream::RealityStream(std::unique_ptr<io::ByteStream> transport, std::unique_ptr<RealityClient> client)
    : transport_(std::move(transport)), client_(std::move(client)) {}

asio::awaitable<std::size_t> RealityStream::read_some(std::span<std::uint8_t> buf) {
  std::array<std::uint8_t, 16 * 1024 + 512> raw;
  for (;;) {
    // An empty buffer makes client_->read return 0 even when data is ready, and the loop would
    // then wait on the transport for nothing.
    if (buf.empty()) co_return 0;
    std::size_t n = client_->read(buf);
    if (n > 0) co_return n;
    if (client_->failed()) throw std::system_error(make_error_code(client_->error()), client_->detail());
    if (client_->peer_closed()) co_return 0;
    std::size_t got = co_await transport_->read_some(raw);
    if (got == 0) co_return 0;
    client_->feed(std::span(raw).first(got));
  }
}

asio::awaitable<void> RealityStream::write_all(std::span<const std::uint8_t> buf) {
  if (client_->write(buf) != RealityError::None)
    throw std::system_error(make_error_code(client_->error()), client_->detail());
  auto out = client_->take_output();
  co_await transport_->write_all(out);
}

asio::awaitable<void> RealityStream::shutdown_write() {
  client_->close_write();
  auto out = client_->take_output();
  if (!out.empty()) co_await transport_->write_all(out);
  co_await transport_->shutdown_write();
}

asio::awaitable<ConnectResult> reality_connect(std::unique_ptr<io::ByteStream> transport, RealityConfig config,
                                               UserId user, VlessCommand command, VlessTarget target) {
  ConnectResult res;
  auto client = std::make_unique<RealityClient>(std::move(config), user, command, std::move(target));
  if (client->start() != RealityError::None) {
    res.error = client->error();
    res.detail = client->detail();
    co_return res;
  }
  std::array<std::uint8_t, 16 * 1024 + 512> raw;
  try {
    for (;;) {
      // Output is flushed before the failed and connected checks, so a final alert or the last
      // handshake bytes still reach the server before the loop ends.
      if (client->has_output()) {
        auto out = client->take_output();
        co_await transport->write_all(out);
      }
      if (client->failed()) break;
      if (client->connected()) {
        res.stream = std::make_unique<RealityStream>(std::move(transport), std::move(client));
        co_return res;
      }
      std::size_t n = co_await transport->read_some(raw);
      if (n == 0) {
        res.error = RealityError::Io;
        res.detail = "connection closed during handshake";
        transport->close();
        co_return res;
      }
      client->feed(std::span(raw).first(n));
    }
  } catch (const std::system_error& e) {
    // Transport errors thrown by either await end up here and become an Io result, which keeps
    // exceptions away from the caller.
    res.error = RealityError::Io;
    res.detail = std::string(reality_error_text(RealityError::Io)) + ": " + e.code().message();
    transport->close();
    co_return res;
  }
  res.error = client->error();
  res.detail = client->detail();
  transport->close();
  co_return res;
}

}  // namespace tavo::reality
