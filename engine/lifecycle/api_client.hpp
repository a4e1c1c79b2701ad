// The engine's service API client: an ordered list of endpoint clients, each
// with its own connector and connection pool, tried one after another for
// every request until one of them gives a reply.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/lifecycle/payload.hpp"
#include "lib/async/clock.hpp"

namespace corvel::api {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Bytes = std::vector<std::uint8_t>;

// Replies larger than this are refused (ReadBody) rather than buffered.
inline constexpr std::size_t kMaxReplyBody = 32u << 20;
inline constexpr std::chrono::seconds kIdleReuse{90};

struct HttpRequest {
  std::string method = "POST";
  std::string scheme = "https";
  std::string authority = "127.0.0.1";
  std::string path = "/";
  Headers headers;
  Bytes body;
  bool http2 = true;  // false: the default protocol version
};

// Splits "https://host[:port]/path?q" into a request; false when it is no URL.
bool parse_request_url(std::string_view url, HttpRequest& out, std::string* error = nullptr);

struct HttpReply {
  int status = 0;
  Headers headers;
  Bytes body;
  // The first value of a header (names compared lower-case), if present.
  std::optional<std::string> header(std::string_view name) const;
};

// Why one connection could not be opened.
struct ConnectError {
  enum class Kind { ResolveDnsError, TcpConnectTimeout, TcpConnect, HandshakeTimeout, Handshake };
  Kind kind;
  std::string detail;  // resolve/system/handshake text; for HandshakeTimeout the connect cost
  std::string text() const;
};

// Failure of one attempt on one endpoint client.
struct EndpointError {
  enum class Kind { Request, ReadBody, Timeout };
  Kind kind;
  std::string detail;
  std::string debug() const;  // "Request(...)", "ReadBody(...)", "Timeout(deadline has elapsed)"
};

struct ApiClientError {
  std::vector<EndpointError> errors;
  std::string text() const;  // "all endpoints failed, err: [..]"
};

// Thrown by connections and connectors inside an attempt.
struct AttemptFailure {
  EndpointError error;
};

// One open connection to an endpoint.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual bool is_open() const = 0;
  // True when the connection carries further requests while one runs (HTTP/2);
  // false: one request at a time, so it is pooled only while idle.
  virtual bool multiplexed() const = 0;
  // Sends one request and reads the whole reply (throws AttemptFailure).
  virtual asio::awaitable<HttpReply> send(HttpRequest request, std::size_t body_limit) = 0;
  virtual void close() = 0;
};

// Opens connections for one endpoint.
class Connector {
 public:
  virtual ~Connector() = default;
  // Throws AttemptFailure{Request} carrying the ConnectError text.
  virtual asio::awaitable<std::shared_ptr<Connection>> open() = 0;
};

struct ClientBuildError {
  std::string text;  // "https: empty domain", "vless: invalid public key: ..."
};

// Builds connectors from endpoints. The default one makes real transports;
// tests substitute their own.
class TransportFactory {
 public:
  virtual ~TransportFactory() = default;
  struct Built {
    std::shared_ptr<Connector> connector;
    std::optional<std::string> authority;  // none: keep the request's authority
  };
  virtual std::variant<Built, ClientBuildError> build(const lifecycle::Endpoint& endpoint) = 0;
};

class EndpointClient {
 public:
  EndpointClient(std::shared_ptr<Connector> connector, std::optional<std::string> authority,
                 tavo::async::Clock& clock)
      : connector_(std::move(connector)), authority_(std::move(authority)), clock_(clock) {}
  const std::optional<std::string>& authority() const { return authority_; }
  // Sends on a pooled connection idle for at most 90 s, or on a new one.
  // A pooled connection that turns out closed before the request went out is
  // replaced once. Throws AttemptFailure.
  asio::awaitable<HttpReply> send(HttpRequest request);
  std::size_t pooled() const;

 private:
  struct Pooled {
    std::shared_ptr<Connection> conn;
    tavo::async::Clock::steady_time idle_since;
  };
  std::shared_ptr<Connection> take_pooled();
  void give_back(std::shared_ptr<Connection> conn);

  std::shared_ptr<Connector> connector_;
  std::optional<std::string> authority_;
  tavo::async::Clock& clock_;
  mutable std::mutex mu_;
  std::vector<Pooled> pool_;
};

class ApiClient {
 public:
  ApiClient(Headers default_headers, std::vector<std::shared_ptr<EndpointClient>> clients)
      : default_headers_(std::move(default_headers)), clients_(std::move(clients)) {}
  const Headers& default_headers() const { return default_headers_; }
  const std::vector<std::shared_ptr<EndpointClient>>& endpoint_clients() const { return clients_; }
  bool is_empty() const { return clients_.empty(); }

 private:
  Headers default_headers_;
  std::vector<std::shared_ptr<EndpointClient>> clients_;
};

// Builds a client; endpoints that cannot be built are logged
// ("create client from endpoint: ...") and left out. Opens nothing.
std::shared_ptr<const ApiClient> new_api_client(const std::vector<lifecycle::Endpoint>& endpoints,
                                                const Headers& headers, TransportFactory& factory,
                                                tavo::async::Clock& clock);
inline bool api_client_is_empty(const ApiClient& c) {
  return c.is_empty();
}

// Default headers replace every request header of the same name.
void merge_default_headers(HttpRequest& request, const Headers& defaults);

struct SendResult {
  std::optional<HttpReply> reply;
  ApiClientError error;  // when there is no reply
};

// Walks the endpoint clients in order, each attempt bounded by `timeout` on
// `clock`; the first reply of any status ends the walk.
asio::awaitable<SendResult> send_api_request(std::shared_ptr<const ApiClient> client, HttpRequest request,
                                             std::chrono::milliseconds timeout, tavo::async::Clock& clock);

// One data-collection upload to the capture URL (POST, default protocol
// version, 6 s per attempt); the result is dropped. The credential header
// ("authorization") is sent only when the URL's host is one of the service's
// own endpoint hosts.
asio::awaitable<void> post_capture(std::string url, Bytes body, std::shared_ptr<const ApiClient> client,
                                   tavo::async::Clock& clock);
// The default headers a capture upload to `url` may carry.
Headers capture_headers(std::string_view url, const ApiClient& client);

// Report bodies: MessagePack, Brotli (q8, lgwin 22) from 1024 bytes when that is smaller.
struct ReportBody {
  Bytes bytes;
  bool brotli = false;
};
ReportBody encode_report_body(Bytes encoded);
// Brotli decode with an output cap; nullopt + error text on failure.
std::optional<Bytes> brotli_decode(std::span<const std::uint8_t> in, std::size_t cap, std::string* error);

}  // namespace corvel::api
