// REALITY/VLESS over an asio byte stream (usually a TCP connection).
#pragma once

#include <memory>
#include <string>
#include <system_error>

#include "lib/reality/reality.hpp"
#include "lib/io/byte_stream.hpp"

namespace tavo::reality {

const std::error_category& reality_category();
std::error_code make_error_code(RealityError e);

// The tunnelled byte stream: payload to and from the VLESS target.
// One reader and one writer may run at the same time (same executor).
class RealityStream final : public io::ByteStream {
 public:
  RealityStream(std::unique_ptr<io::ByteStream> transport, std::unique_ptr<RealityClient> client);
  asio::any_io_executor get_executor() override { return transport_->get_executor(); }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override;
  asio::awaitable<void> write_all(std::span<const std::uint8_t> buf) override;
  asio::awaitable<void> shutdown_write() override;
  void close() noexcept override { transport_->close(); }
  const RealityClient& client() const { return *client_; }

 private:
  std::unique_ptr<io::ByteStream> transport_;
  std::unique_ptr<RealityClient> client_;
};

struct ConnectResult {
  std::unique_ptr<RealityStream> stream;  // set on success
  RealityError error = RealityError::None;
  std::string detail;  // the error's text with specifics
};

// Runs the REALITY handshake over the transport and sends the VLESS request.
// Never throws; no time limit of its own (callers bound it).
asio::awaitable<ConnectResult> reality_connect(std::unique_ptr<io::ByteStream> transport, RealityConfig config,
                                               UserId user, VlessCommand command, VlessTarget target);

}  // namespace tavo::reality
