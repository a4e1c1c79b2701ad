// Where DNS queries enter: one task per datagram or stream, and
// `resolve_shared`, which lets identical concurrent questions share one pipeline
// call and answers SERVFAIL when that call fails.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <functional>
#include <span>

#include "engine/dns/pipeline.hpp"

namespace corvel::dns {

asio::awaitable<Result<Bytes>> resolve_shared(DnsContext ctx, Bytes query);

// Sends one answer back the way its query came; the outcome is not looked at.
using ReplySink = std::function<asio::awaitable<void>(Bytes answer)>;

asio::awaitable<void> dns_query_task(DnsContext ctx, Bytes query, ReplySink sink);

// A byte stream carrying DNS over TCP (netstack stream, SOCKS5 client, socket).
class DnsStream {
 public:
  virtual ~DnsStream() = default;
  // Bytes read, 0 at end of stream, nothing on an error.
  virtual asio::awaitable<std::optional<size_t>> read_some(std::span<uint8_t> buf) = 0;
  virtual asio::awaitable<bool> write_all(std::span<const uint8_t> data) = 0;
};

// One exchange: a 2-byte length, the message, the answer; then the stream is
// done. A client that sends nothing within the idle limit is dropped; an answer
// that the 2-byte length cannot frame is not written.
asio::awaitable<void> dns_stream_exchange(DnsStream& stream, DnsContext ctx);

// Completes a held connection, then runs the exchange on it.
using AcceptHeld = std::function<asio::awaitable<std::unique_ptr<DnsStream>>()>;
asio::awaitable<void> dns_stream_task(AcceptHeld accept, DnsContext ctx);

// A DnsStream over a TCP socket.
class TcpDnsStream final : public DnsStream {
 public:
  explicit TcpDnsStream(asio::ip::tcp::socket s) : s_(std::move(s)) {}
  asio::awaitable<std::optional<size_t>> read_some(std::span<uint8_t> buf) override;
  asio::awaitable<bool> write_all(std::span<const uint8_t> data) override;

 private:
  asio::ip::tcp::socket s_;
};

// Number of keys in the process-wide in-flight table (for tests and reports).
size_t inflight_table_size();

}  // namespace corvel::dns
