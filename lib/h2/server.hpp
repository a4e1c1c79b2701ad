// A small HTTP/2 server for stand-ins and tests: each request is handed,
// complete with its body, to an asynchronous handler whose answer is sent back.
#pragma once

#include "lib/h2/client.hpp"
#include "lib/io/byte_stream.hpp"

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <functional>
#include <memory>
#include <string>

namespace tavo::h2 {

struct ServerRequest {
  std::string method;
  std::string scheme;
  std::string authority;
  std::string path;  // with query
  Headers headers;
  Bytes body;
};

struct ServerResponse {
  enum class Action { respond, reset_stream, drop_connection };
  Action action = Action::respond;
  int status = 200;
  Headers headers;
  Bytes body;
};

using Handler = std::function<asio::awaitable<ServerResponse>(ServerRequest)>;

// A request served while its body still arrives: the handler reads body
// chunks and writes the response as it goes. Runs on the connection's strand.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  virtual const ServerRequest& request() const = 0;  // body left empty
  // Next body chunk, or nullopt once the body has ended (or the stream closed).
  virtual asio::awaitable<std::optional<Bytes>> read() = 0;
  virtual void respond(int status, Headers headers) = 0;
  virtual void write(Bytes chunk) = 0;
  // Waits while more than `limit` bytes written are not yet sent (the peer's
  // flow-control window holds them); returns at once once the stream closed.
  virtual asio::awaitable<void> drain(std::size_t limit) = 0;
  virtual void finish() = 0;
  // Tells the peer that this connection takes no new streams (GOAWAY with
  // the last stream id it started); the streams already open are still served.
  virtual void goaway() = 0;
};
using StreamHandler = std::function<asio::awaitable<void>(std::shared_ptr<ServerStream>)>;

// The receive windows a server announces (the protocol's 65,535 unless told).
struct ServerSettings {
  std::uint32_t stream_window = 65535;
  std::uint32_t connection_window = 65535;
};

// Serves one connection until it closes. The handler runs on the
// connection's strand, one coroutine per request.
asio::awaitable<void> serve_connection(std::unique_ptr<io::ByteStream> stream, Handler handler,
                                       StreamHandler stream_handler = nullptr, ServerSettings settings = {});

// Listens on a port (loopback unless told otherwise) and serves HTTP/2 (with TLS and ALPN "h2" when a
// server context is given, else cleartext prior-knowledge HTTP/2).
class Server {
 public:
  Server(asio::any_io_executor ex, Handler handler, asio::ssl::context* tls = nullptr,
         const asio::ip::address& bind = asio::ip::make_address("127.0.0.1"), ServerSettings settings = {});
  // Every request is handed to `handler` as soon as its head has arrived.
  static std::unique_ptr<Server> streaming(asio::any_io_executor ex, StreamHandler handler,
                                           asio::ssl::context* tls = nullptr,
                                           const asio::ip::address& bind = asio::ip::make_address("127.0.0.1"),
                                           ServerSettings settings = {});
  ~Server();
  std::uint16_t port() const { return port_; }
  // Number of TCP connections accepted so far.
  std::size_t accepted() const { return accepted_.load(); }
  void stop();

 private:
  asio::awaitable<void> accept_loop();
  asio::ip::tcp::acceptor acceptor_;
  Handler handler_;
  StreamHandler stream_handler_;
  asio::ssl::context* tls_;
  ServerSettings settings_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
};

}  // namespace tavo::h2
