// Where DNS queries enter: one task per datagram or stream, and
// `resolve_shared`, which lets identical concurrent questions share one pipeline
// call and answers SERVFAIL when that call fails.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <span>

#include "engine/dns/pipeline.hpp"
#include "lib/io/byte_stream.hpp"

namespace corvel::dns {

asio::awaitable<Result<Bytes>> resolve_shared(DnsContext ctx, Bytes query);

// Sends one answer back the way its query came; the outcome is not looked at.
using ReplySink = std::function<asio::awaitable<void>(Bytes answer)>;

asio::awaitable<void> dns_query_task(DnsContext ctx, Bytes query, ReplySink sink);

// One exchange: a 2-byte length, the message, the answer; then the stream is
// done. A client that sends nothing within the idle limit is dropped; an answer
// that the 2-byte length cannot frame is not written.
// The stream is any byte stream (netstack stream, SOCKS5 client, socket).
asio::awaitable<void> dns_stream_exchange(tavo::io::ByteStream& stream, DnsContext ctx);

// Completes a held connection, then runs the exchange on it.
using AcceptHeld = std::function<asio::awaitable<std::unique_ptr<tavo::io::ByteStream>>()>;
asio::awaitable<void> dns_stream_task(AcceptHeld accept, DnsContext ctx);

// Number of keys in the process-wide in-flight table (for tests and reports).
size_t inflight_table_size();

}  // namespace corvel::dns
