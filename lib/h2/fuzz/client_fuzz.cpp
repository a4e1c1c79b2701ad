// Feeds outside bytes to the HTTP/2 client as a server's side of a connection:
// the frames the client reads (SETTINGS, HEADERS with HPACK, DATA, PING,
// GOAWAY, RST_STREAM, WINDOW_UPDATE, ...) answer one collected request and one
// streamed one, as the service client and the proxy carriers make them.
//
// Input: one byte of options (bit 0: the proxy carriers' settings; bits 1-3:
// the server's bytes arrive in pieces of 1 << n bytes, 0 meaning all at once),
// then the server's bytes.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "lib/h2/client.hpp"
#include "lib/io/scripted_stream.hpp"

namespace {

asio::awaitable<void> collect(std::shared_ptr<tavo::h2::ClientConnection> conn) {
  try {
    tavo::h2::Request req;
    req.authority = "node.example";
    req.path = "/collect";
    (void)co_await conn->fetch(std::move(req), 64 * 1024);
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> stream(std::shared_ptr<tavo::h2::ClientConnection> conn) {
  try {
    tavo::h2::Request req;
    req.method = "POST";
    req.authority = "node.example";
    req.path = "/stream";
    req.streaming_body = true;
    auto s = co_await conn->submit(std::move(req));
    tavo::h2::Bytes chunk(3, 7);
    co_await s.write_body(std::move(chunk));
    s.end_body();
    co_await s.wait_headers();
    (void)s.status();
    while (co_await s.next_data()) {
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t options = data[0];
  tavo::h2::ClientSettings settings;
  if (options & 1) {
    settings.initial_stream_window = 33554432;
    settings.minimal_settings = true;
    settings.credit_on_read = true;
  }
  const unsigned shift = (options >> 1) & 7;
  const std::size_t piece = shift == 0 ? SIZE_MAX : std::size_t{1} << shift;
  asio::io_context io;
  auto server = std::make_unique<tavo::io::ScriptedStream>(
      io.get_executor(), std::vector<std::uint8_t>(data + 1, data + size), piece);
  server->yield_before_read = true;
  auto conn = tavo::h2::ClientConnection::start(std::move(server), settings);
  asio::co_spawn(io, collect(conn), asio::detached);
  asio::co_spawn(io, stream(conn), asio::detached);
  // The server's bytes end with the stream, which ends the connection and both
  // requests; the bound only guards against a wait the input could stretch.
  io.run_for(std::chrono::seconds(2));
  conn->close();
  io.restart();
  io.poll();
  return 0;
}
