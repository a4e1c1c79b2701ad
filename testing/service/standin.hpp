// A stand-in of the service's engine-facing endpoints, for tests and the demo:
// an HTTP/2 TLS server on loopback that answers the route request with the
// route catalogue (only the sections whose version differs from the one the
// request's if-none-match names, x-etag, Brotli bodies), records the traffic
// and health reports and capture uploads, and can be scripted with delays,
// statuses, legacy route configurations, missing or bad headers and dropped
// connections.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/service/standin_c.h"

#include "engine/lifecycle/params.hpp"
#include "engine/rules/records.hpp"
#include "lib/trust/test_seam.hpp"

namespace tavo::testing {

using Bytes = std::vector<std::uint8_t>;

struct ScriptedReply {
  enum class Action { respond, reset_stream, drop_connection };
  Action action = Action::respond;
  int status = 200;
  std::optional<std::string> etag;  // none: no x-etag header
  std::optional<std::string> protocol = "5";  // x-corvel-protocol-version
  std::optional<Bytes> body;        // none: the catalogue sections the request lacks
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

// A VLESS/REALITY node as the catalogue names it: the node entry
// "vless@address" with the instance of that address (REALITY public key in
// base64, server names, short id), and the address in the yamux list when the
// node carries yamux sessions.
struct VlessNode {
  std::string address;  // "127.0.0.1:port"
  std::string key;
  std::vector<std::string> server_names;
  std::uint64_t short_id = 0;
  bool yamux = false;
};

class ServiceStandin {
 public:
  // Starts on `bind` (127.0.0.1 unless told otherwise; a free port) with a fresh test CA
  // whose root this process then trusts. The certificate names "localhost", which the
  // engine's routes to the stand-in carry as their domain.
  explicit ServiceStandin(corvel::lifecycle::EngineParams params = {}, const std::string& bind = "127.0.0.1");
  ~ServiceStandin();
  ServiceStandin(const ServiceStandin&) = delete;
  ServiceStandin& operator=(const ServiceStandin&) = delete;

  std::uint16_t port() const;
  // The same endpoints as cleartext HTTP/2 (prior knowledge), as a node's
  // internal target for tunnelled service requests.
  std::uint16_t plain_port() const;
  const tavo::trust::testing::LoopbackPki& pki() const { return pki_; }

  // The catalogue served on the route path: its seven sections (absent ones
  // are never sent) and the version text of each. A reply carries the
  // sections whose version differs from the matching part of the request's
  // if-none-match (all of them when it names none), with the etag text of the
  // whole catalogue as x-etag.
  void set_catalog(corvel::rules::CatalogSections sections, std::array<std::string, 7> etags);
  // Serves these bytes whole with this x-etag instead; a request whose
  // if-none-match equals the etag gets a reply without sections.
  void set_catalog(Bytes body, std::string etag);
  // Replies used (in order) before the default one, for the route path.
  void push_route_reply(ScriptedReply reply);
  // Status for report posts (traffic and health); default 200.
  void set_report_status(int status);
  // Answers requests to paths the stand-in does not serve itself (such as the
  // mesh control plane's) with (status, body); none: the default empty 200.
  using ExtraHandler = std::function<std::optional<std::pair<int, Bytes>>(const std::string& path, const Bytes& body)>;
  void set_extra_handler(ExtraHandler handler);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  std::size_t connections() const;

  // The catalogue served from the start: session kSampleSession, one option
  // "US" with the given nodes for both lanes, the app "app" on "US", DNS text
  // "8.8.8.8" and one-word rule texts. A node given as "REGION/name@ip:port"
  // ("JP/b@10.200.0.3:443") goes to an option of that region instead, for both
  // lanes; the options follow the order in which their regions first appear.
  static constexpr std::uint64_t kSampleSession = 99;
  static corvel::rules::CatalogSections sample_catalog(std::vector<std::string> nodes = {"us1@1.1.1.1:443",
                                                                                         "us2@2.2.2.2:443"});
  // The same with these VLESS instances (and yamux addresses) in the nodes section.
  static corvel::rules::CatalogSections sample_catalog(std::vector<std::string> nodes,
                                                       const std::vector<VlessNode>& vless);
  // Replaces the catalogue by the sample one with these nodes and VLESS
  // instances; `version` names the new "nodes" section ("n" + version).
  void set_nodes(std::vector<std::string> nodes, const std::vector<VlessNode>& vless, std::string_view version);
  static std::array<std::string, 7> sample_etags(std::string_view suffix = "1");  // "n1", "a1", ... "p1"
  static std::string etag_text(const std::array<std::string, 7>& etags);            // joined by "."
  // The rules payload that selects "US" for everything with "app" on "US".
  static Bytes sample_selection();
  // The split selection: the local lane direct, the across lane on "US", "app" on "US".
  static Bytes split_selection();
  // The service computes the applications section for the application choices of the
  // request's selection (the last element of its rules payload). Where they differ from the
  // section's `apps_key`, the section carries them instead and its version text gains a
  // suffix that names them ("a1" -> "a1~<16 hex digits>"), so an engine whose choices change
  // fetches the section again. A selection that does not decode changes nothing.
  static void answer_choices(corvel::rules::CatalogSections& sections, std::array<std::string, 7>& etags,
                             std::span<const std::uint8_t> selection);
  // The sample catalogue as the service answers a request carrying `selection`: the encoded
  // sections (map layout) and the etag text that names their versions. `nodes` as for
  // sample_catalog (empty: its default nodes); an answer must name the nodes the stand-in
  // serves, since the engine takes it for that same version.
  static std::pair<Bytes, std::string> sample_answer(std::span<const std::uint8_t> selection,
                                                     std::vector<std::string> nodes = {});
  // An authorization value that claims the session (device id) `session`.
  static std::string authorization_for(std::uint64_t session = kSampleSession);
  // A catalog.seed file holding these sections.
  static Bytes seed_file(const corvel::rules::CatalogSections& sections, const std::array<std::string, 7>& etags);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  tavo::trust::testing::LoopbackPki pki_;
};

// The stand-in behind a handle of the C entry points (standin_c.h).
ServiceStandin& standin_of(TavoStandin* handle);

}  // namespace tavo::testing
