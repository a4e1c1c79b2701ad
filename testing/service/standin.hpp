// A stand-in of the service's engine-facing endpoints, for tests and the demo:
// an HTTP/2 TLS server on loopback that answers the route request (x-etag,
// Brotli bodies, unchanged replies for a matching if-none-match), records the
// traffic and health reports and capture uploads, and can be scripted with
// delays, statuses, missing or bad headers and dropped connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/lifecycle/params.hpp"
#include "lib/trust/test_seam.hpp"

namespace tavo::testing {

using Bytes = std::vector<std::uint8_t>;

struct ScriptedReply {
  enum class Action { respond, reset_stream, drop_connection };
  Action action = Action::respond;
  int status = 200;
  std::optional<std::string> etag;  // none: no x-etag header
  std::optional<std::string> protocol = "5";  // x-corvel-protocol-version
  std::optional<Bytes> body;        // none: the catalogue (or the unchanged reply)
  bool brotli = true;               // encode when the client accepts br
  std::optional<std::string> content_encoding;  // overrides the header as sent
  std::chrono::milliseconds delay{0};
};

struct RecordedRequest {
  std::string method;
  std::string authority;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
  std::optional<std::string> header(std::string_view name) const;
};

class ServiceStandin {
 public:
  // Starts on 127.0.0.1 (a free port) with a fresh test CA whose root this
  // process then trusts.
  explicit ServiceStandin(corvel::core::EngineParams params = {});
  ~ServiceStandin();
  ServiceStandin(const ServiceStandin&) = delete;
  ServiceStandin& operator=(const ServiceStandin&) = delete;

  std::uint16_t port() const;
  // The same endpoints as cleartext HTTP/2 (prior knowledge), as a node's
  // internal target for tunnelled service requests.
  std::uint16_t plain_port() const;
  const tavo::trust::testing::LoopbackPki& pki() const { return pki_; }

  // The route catalogue served by default and its etag. A request whose
  // if-none-match equals the etag gets an empty catalogue with the same etag.
  void set_catalog(Bytes catalog, std::string etag);
  // Replies used (in order) before the default one, for the route path.
  void push_route_reply(ScriptedReply reply);
  // Status for report posts (traffic and health); default 200.
  void set_report_status(int status);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  std::size_t connections() const;

  // A catalogue with nodes, apps and dns sections.
  static Bytes demo_catalog(const std::vector<std::string>& local, const std::vector<std::string>& across,
                            const std::string& pdns);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  tavo::trust::testing::LoopbackPki pki_;
};

}  // namespace tavo::testing
