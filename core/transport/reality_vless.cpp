#include "core/transport/reality_vless.hpp"

#include "lib/reality/stream.hpp"

namespace tavo::transport {

namespace {

// An h2::ByteStream seen as the REALITY client's transport.
class ToIo final : public io::ByteStream {
 public:
  explicit ToIo(std::unique_ptr<h2::ByteStream> s) : s_(std::move(s)) {}
  asio::any_io_executor get_executor() override { return s_->get_executor(); }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override { return s_->read_some(buf); }
  asio::awaitable<void> write_all(std::span<const std::uint8_t> buf) override { return s_->write_all(buf); }
  asio::awaitable<void> shutdown_write() override { co_return; }
  void close() noexcept override { s_->close(); }

 private:
  std::unique_ptr<h2::ByteStream> s_;
};

// The tunnelled stream seen as an h2::ByteStream.
class ToH2 final : public h2::ByteStream {
 public:
  explicit ToH2(std::unique_ptr<io::ByteStream> s) : s_(std::move(s)) {}
  asio::any_io_executor get_executor() override { return s_->get_executor(); }
  asio::awaitable<std::size_t> read_some(std::span<std::uint8_t> buf) override { return s_->read_some(buf); }
  asio::awaitable<void> write_all(std::span<const std::uint8_t> buf) override { return s_->write_all(buf); }
  void close() noexcept override { s_->close(); }

 private:
  std::unique_ptr<io::ByteStream> s_;
};

asio::awaitable<std::unique_ptr<h2::ByteStream>> handshake(std::unique_ptr<h2::ByteStream> tcp, VlessParams p,
                                                          Bytes key) {
  reality::RealityConfig cfg;
  cfg.server_name = p.server_name;
  std::copy(key.begin(), key.end(), cfg.public_key.begin());
  cfg.short_id = p.short_id;
  auto r = co_await reality::reality_connect(std::make_unique<ToIo>(std::move(tcp)), std::move(cfg), p.user_id,
                                             reality::VlessCommand::Tcp,
                                             reality::VlessTarget::domain(p.destination, p.destination_port));
  if (!r.stream)
    throw std::runtime_error(r.detail.empty() ? reality::reality_error_text(r.error) : r.detail);
  co_return std::make_unique<ToH2>(std::move(r.stream));
}

}  // namespace

VlessHandshake reality_vless_handshake() {
  return [](std::unique_ptr<h2::ByteStream> s, VlessParams p, Bytes k) { return handshake(std::move(s), std::move(p), std::move(k)); };
}

}  // namespace tavo::transport
