// REALITY client: a TLS 1.3 handshake whose session id carries, sealed under a
// key only the node can derive, the client version, the time and the short id;
// the node answers with a temporary Ed25519 certificate whose signature field
// is an HMAC under that same key. Any other certificate fails the handshake.
// After the handshake the VLESS request is sent and the VLESS response header
// is stripped from what the node sends.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/reality/tls13.hpp"
#include "lib/reality/vless.hpp"

namespace tavo::reality {

using PublicKey = std::array<std::uint8_t, 32>;
using ShortId = std::array<std::uint8_t, 8>;

struct RealityConfig {
  std::string server_name;  // must be a DNS name
  PublicKey public_key{};   // the node's X25519 public key
  ShortId short_id{};
  std::array<std::uint8_t, 3> client_version{1, 8, 24};
  HelloShape shape = HelloShape::Chrome;
  std::vector<std::string> alpn = {"h2", "http/1.1"};
  // Seconds since the Unix epoch; the system clock when empty.
  std::function<std::uint32_t()> unix_time;
};

// Display texts are fixed per variant; detail() of a client adds specifics.
enum class RealityError {
  None,
  InvalidServerName,  // not a DNS name (an IP literal cannot be used)
  Internal,           // key generation or sealing failed
  NotVerified,        // the node did not prove knowledge of the REALITY key
  Tls,                // TLS failure (see the TLS error)
  Vless,              // VLESS request or response failure
  Io,                 // transport failure
  Timeout,
};
const char* reality_error_text(RealityError e);

// URL-safe base64 (no padding required) to a 32-byte key. Error texts:
// "Invalid base64: <decoder's description>",
// "Invalid public key length: <n> (expected 32)".
struct KeyDecodeResult {
  std::optional<PublicKey> key;
  std::string error;
};
KeyDecodeResult decode_public_key(std::string_view text);
// Standard or URL-safe base64 text for a key (URL-safe, unpadded).
std::string encode_public_key(const PublicKey& key);

enum class ServerNameKind { Dns, Ip, Invalid };
ServerNameKind classify_server_name(std::string_view name);

// --- shared with the node side --------------------------------------------

// The 32-byte key both sides derive from the X25519 secret and the hello random.
std::optional<std::array<std::uint8_t, 32>> derive_auth_key(std::span<const std::uint8_t> shared_secret,
                                                            std::span<const std::uint8_t> hello_random);
// The 16 plaintext bytes of the session id.
std::array<std::uint8_t, 16> session_plaintext(const std::array<std::uint8_t, 3>& version, std::uint32_t unix_time,
                                               const ShortId& short_id);
// Seals the plaintext into the 32-byte session id; aad is the ClientHello with
// a zero session id.
std::optional<std::array<std::uint8_t, 32>> seal_session_id(const std::array<std::uint8_t, 32>& auth_key,
                                                            std::span<const std::uint8_t> hello_random,
                                                            const std::array<std::uint8_t, 16>& plain,
                                                            std::span<const std::uint8_t> aad);
std::optional<std::array<std::uint8_t, 16>> open_session_id(const std::array<std::uint8_t, 32>& auth_key,
                                                            std::span<const std::uint8_t> hello_random,
                                                            std::span<const std::uint8_t> session_id,
                                                            std::span<const std::uint8_t> aad);
// The signature the temporary certificate must carry: HMAC-SHA512 of the raw
// Ed25519 public key under the auth key.
std::vector<std::uint8_t> temporary_cert_signature(const std::array<std::uint8_t, 32>& auth_key,
                                                   std::span<const std::uint8_t> ed25519_public);
// True when the leaf certificate is an Ed25519 certificate whose signature
// equals temporary_cert_signature (compared in constant time).
bool verify_temporary_cert(const std::array<std::uint8_t, 32>& auth_key, std::span<const std::uint8_t> cert_der);

// --- client ---------------------------------------------------------------

class RealityClient {
 public:
  RealityClient(RealityConfig config, UserId user, VlessCommand command, VlessTarget target);

  // Queues the ClientHello; fails for a bad server name or target.
  RealityError start();
  RealityError feed(std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> take_output() { return tls_.take_output(); }
  bool has_output() const { return tls_.has_output(); }

  bool connected() const { return tls_.connected() && error_ == RealityError::None; }
  bool failed() const { return error_ != RealityError::None; }
  RealityError error() const { return error_; }
  // Error text with details, e.g. "server certificate did not prove the REALITY key".
  std::string detail() const;
  bool peer_closed() const { return tls_.peer_closed(); }
  const TlsClient& tls() const { return tls_; }

  // Payload after the VLESS response header.
  std::size_t available() const { return tls_.app_available(); }
  std::size_t read(std::span<std::uint8_t> buf);
  RealityError write(std::span<const std::uint8_t> data);
  void close_write() { tls_.send_close_notify(); }

 private:
  RealityError sync_error();

  RealityConfig cfg_;
  UserId user_;
  VlessCommand command_;
  VlessTarget target_;
  std::array<std::uint8_t, 32> auth_key_{};
  bool auth_ready_ = false;
  bool verified_ = false;
  bool request_sent_ = false;
  TlsClient tls_;
  ResponseFilter response_;
  RealityError error_ = RealityError::None;
  VlessError vless_error_ = VlessError::None;
};

}  // namespace tavo::reality
