// HTTP/2 client connection over any ByteStream (nghttp2 underneath).
//
// A ClientConnection runs on its own strand; every public awaitable may be
// awaited from any executor. Requests are multiplexed; each response is read
// through a ResponseStream (head first, then data chunks) or collected whole
// with fetch().
#pragma once

#include "lib/io/byte_stream.hpp"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavo::h2 {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Bytes = std::vector<std::uint8_t>;

// Failure of the HTTP/2 layer; what() is a short human text.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;  // host[:port]
  std::string path = "/";
  Headers headers;  // regular fields, sent in order; names are lower-cased
  std::shared_ptr<const Bytes> body;  // null or empty: no body
  // The body is written later through ResponseStream::write_body / end_body.
  bool streaming_body = false;
  // Names of fields in `headers` sent as never-indexed literals (credentials).
  std::vector<std::string> never_indexed;
};

struct Response {
  int status = 0;
  Headers headers;  // in order received
  Bytes body;
};

// Client settings; the defaults are the ones the service connections use.
struct ClientSettings {
  std::uint32_t initial_stream_window = 2097152;
  std::uint32_t initial_connection_window = 5242880;
  std::uint32_t max_frame_size = 16384;
  std::uint32_t max_header_list_size = 16384;
  std::uint32_t max_concurrent_before_settings = 100;
  // Send only ENABLE_PUSH and INITIAL_WINDOW_SIZE in the first SETTINGS frame.
  bool minimal_settings = false;
  // Give flow-control credit back only for data handed to the reader (the
  // receive buffering of each stream stays within its window).
  bool credit_on_read = false;
};

// Checks one header field for sending: a name of lower-case token characters
// (or a pseudo-header) and a value without control characters other than tab.
// Returns the reason when it is rejected.
std::optional<std::string> check_header(std::string_view name, std::string_view value);
// Checks method, authority and path (no control characters, no spaces, path
// starts with '/').
std::optional<std::string> check_request(const Request& req);

namespace detail {
struct ClientCore;
struct StreamState;
}  // namespace detail

class ResponseStream {
 public:
  ResponseStream() = default;
  ResponseStream(std::shared_ptr<detail::ClientCore> core, std::shared_ptr<detail::StreamState> st)
      : core_(std::move(core)), st_(std::move(st)) {}
  ResponseStream(ResponseStream&&) noexcept = default;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ~ResponseStream();

  // Waits for the final response head (1xx heads are skipped). Throws Error.
  asio::awaitable<void> wait_headers();
  int status() const;
  const Headers& headers() const;
  // Next piece of the body, or nullopt at its end. Throws Error.
  asio::awaitable<std::optional<Bytes>> next_data();
  // The same piece without giving its flow-control credit back (with credit
  // on read): the reader gives it back with `give_credit` as it hands the
  // bytes on. False when the connection no longer takes credit.
  asio::awaitable<std::optional<Bytes>> next_data_held();
  bool give_credit(std::size_t n);
  // Lets go of the stream: resets it when it has not ended yet, and drops what
  // was received and not read (with credit on read, its credit goes back to the
  // connection, as does that of data still arriving for it).
  void cancel();
  // Streaming request bodies: appends a chunk (Error "request body closed"
  // once the stream cannot take more) and ends the body. Waits while more
  // than 256 KiB of the body are still queued for sending.
  asio::awaitable<void> write_body(Bytes chunk);
  void end_body();

 private:
  std::shared_ptr<detail::ClientCore> core_;
  std::shared_ptr<detail::StreamState> st_;
};

class ClientConnection {
 public:
  // Takes the stream, sends the client preface and starts reading.
  static std::shared_ptr<ClientConnection> start(std::unique_ptr<io::ByteStream> stream,
                                                 ClientSettings settings = {});
  ~ClientConnection();

  // Whether another request can be submitted (not closed, no GOAWAY).
  bool is_open() const;
  // Closes the connection; pending streams fail.
  void close();

  // Submits a request. Throws Error("connection was not ready") when the
  // connection cannot take it, Error with the reason for an invalid request.
  asio::awaitable<ResponseStream> submit(Request req);
  // Submits and collects the whole response; the body may hold at most
  // body_limit bytes (Error "response body too large" beyond).
  asio::awaitable<Response> fetch(Request req, std::size_t body_limit = 64u << 20);

  asio::any_io_executor get_executor() const;

  // Sends a PING and waits for its acknowledgement; the round trip. Throws
  // Error when the connection ends first. One PING at a time.
  asio::awaitable<std::chrono::microseconds> ping();
  // Sets the connection-level receive window (sends WINDOW_UPDATE as needed).
  void set_connection_window(std::int32_t size);

 private:
  explicit ClientConnection(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ClientCore> core_;
};

}  // namespace tavo::h2
