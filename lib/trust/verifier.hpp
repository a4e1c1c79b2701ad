// Server-certificate trust shared by every TLS stack of the project.
//
// One verifier decides whether a server's certificate chain is trusted:
//   1. a public-key-infrastructure check (chain to a built-in root, validity at
//      `now`, server-authentication purpose, server name), then
//   2. an offline system-style evaluation pinned to the same roots (anchors only,
//      stapled OCSP honoured, never a network fetch).
// If the second side cannot be built, the first one decides alone.
//
// The built-in roots are generated at build time from Debian's ca-certificates.
// Tests may add a root of their own only through lib/trust/test_seam.hpp,
// which production targets never link.
//
// Callers:
//   * OpenSSL: tavo::trust::install(ctx) once per SSL_CTX, then
//     tavo::trust::set_expected_name(ssl, name) per connection;
//     after a failed handshake tavo::trust::last_failure(ssl) tells why.
//   * GnuTLS / ngtcp2 or anything else: collect the peer's DER chain
//     (end entity first) and call tavo::trust::verify_chain(...).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct x509_st X509;

namespace tavo::trust {

enum class TrustErrorKind {
  BadEncoding,        // a certificate does not parse
  NotValidForName,    // the chain is fine but not for this server name
  UnknownIssuer,      // no path to a trusted root
  Expired,            // a certificate's validity ended before `now`
  NotValidYet,        // a certificate's validity starts after `now`
  InvalidExtensions,  // invalid extended key usage (wrong purpose)
  Revoked,            // a stapled OCSP response says revoked
  BadSignature,       // a signature in the chain does not verify
  Other,              // any other certificate problem; detail holds the reason
  General,            // not about a certificate (set-up, clock); detail holds the text
};

struct TrustError {
  TrustErrorKind kind = TrustErrorKind::Other;
  std::string detail;  // only for Other and General

  // Fixed display text per kind; Other and General carry their detail.
  std::string text() const;
  bool operator==(const TrustError&) const = default;
};

// The display text of an invalid extended key usage.
inline constexpr std::string_view kEkuErrorText = "certificate had invalid extensions";
// The text when `now` lies before 2001-01-01T00:00:00Z (978,307,200 s).
inline constexpr std::string_view kNoCurrentTimeText = "failed to get current time";
inline constexpr std::int64_t kReferenceEpochUnix = 978307200;

using DerCert = std::vector<std::uint8_t>;
using DerView = std::span<const std::uint8_t>;

// What a verifier is asked to judge.
struct ChainInput {
  DerView end_entity;
  std::span<const DerView> intermediates;
  std::string_view server_name;  // DNS name or IP literal; one trailing dot is ignored
  DerView ocsp_response;         // stapled response, may be empty
  std::int64_t now_unix = 0;     // verification time, Unix seconds
};

using VerifyResult = std::optional<TrustError>;  // nullopt: accepted

// Log lines of this module: target, message. Both sides log at error level.
// The engine routes these into its log sink; by default they go nowhere.
using LogHook = std::function<void(std::string_view target, std::string_view message)>;
void set_log_hook(LogHook hook);
inline constexpr std::string_view kTrustTarget = "corvel_tls::trust";
inline constexpr std::string_view kSystemVerifyTarget = "corvel_tls::verify::system";

class RootSet;  // parsed root certificates (opaque)

// The system-style side: offline, anchors only.
class Verifier {
 public:
  VerifyResult verify_server_certificate(const ChainInput& in) const;
  std::size_t extra_root_count() const;
  bool pinned_offline() const { return pinned_offline_; }
  std::string debug_string() const;

  Verifier(std::shared_ptr<const RootSet> roots, bool pinned_offline)
      : extra_roots_(std::move(roots)), pinned_offline_(pinned_offline) {}

 private:
  std::shared_ptr<const RootSet> extra_roots_;
  bool pinned_offline_;
};

// Builds the system-style side from DER roots. Fails with BadEncoding when one
// does not parse, and with "pinned offline verifier needs at least one root"
// when the list is empty.
struct VerifierOrError {
  std::shared_ptr<const Verifier> verifier;
  std::optional<TrustError> error;
};
VerifierOrError pinned_offline_verifier(std::span<const DerView> roots);

// The public-key-infrastructure side.
class WebPkiVerifier {
 public:
  explicit WebPkiVerifier(std::shared_ptr<const RootSet> roots) : roots_(std::move(roots)) {}
  VerifyResult verify_server_certificate(const ChainInput& in) const;
  std::size_t root_count() const;

 private:
  std::shared_ptr<const RootSet> roots_;
};

class BothVerifier {
 public:
  BothVerifier(std::shared_ptr<const WebPkiVerifier> webpki, std::shared_ptr<const Verifier> system)
      : webpki_(std::move(webpki)), system_(std::move(system)) {}

  // The first side's error if it rejects; else the second side's answer when
  // it exists; else accepted.
  VerifyResult verify_server_certificate(const ChainInput& in) const;
  bool has_system() const { return system_ != nullptr; }
  const WebPkiVerifier& webpki() const { return *webpki_; }
  std::string debug_string() const;

 private:
  std::shared_ptr<const WebPkiVerifier> webpki_;
  std::shared_ptr<const Verifier> system_;
};

// The built-in roots (and, in test builds, roots added through the seam) as DER.
std::vector<DerCert> builtin_root_ders();

// Builds a verifier over the given roots. When the system side cannot be built
// from `system_roots`, logs "trust: system verifier unavailable, using WebPKI
// only: <error>" once and returns a verifier without it.
struct BothOrError {
  std::shared_ptr<const BothVerifier> verifier;
  std::optional<TrustError> error;
};
BothOrError build_trust_verifier(std::span<const DerView> webpki_roots,
                                 std::span<const DerView> system_roots);

// The process-wide verifier over the built-in roots, built once on first use.
std::shared_ptr<const BothVerifier> shared_trust_verifier();

// Convenience over shared_trust_verifier(): chain[0] is the end entity.
VerifyResult verify_chain(std::span<const DerView> chain, std::string_view server_name,
                          std::int64_t now_unix, DerView ocsp_response = {});

// ---- OpenSSL glue ----

// SHA-256 of an end-entity certificate's DER.
using LeafPin = std::array<std::uint8_t, 32>;
// Replaces the certificate check of every connection made from `ctx` with
// `verifier` (the shared one when null) and asks for peer verification. A
// peer whose end-entity certificate has one of the `pins` as its SHA-256 is
// accepted as it is (a configured identity, not a name). Returns false if
// OpenSSL refused the set-up.
bool install(SSL_CTX* ctx, std::shared_ptr<const BothVerifier> verifier = nullptr, std::vector<LeafPin> pins = {});
// The name the peer's certificate must be valid for. Must be called on every
// connection of an installed context; a connection without a name is rejected.
bool set_expected_name(SSL* ssl, std::string_view server_name);
// Why the last certificate check on `ssl` failed, if it did.
std::optional<TrustError> last_failure(const SSL* ssl);

}  // namespace tavo::trust
