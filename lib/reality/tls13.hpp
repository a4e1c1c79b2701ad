// Sans-I/O TLS 1.3 client (RFC 8446): X25519 key share, AES-128-GCM,
// AES-256-GCM and ChaCha20-Poly1305, a ClientHello shaped like a mainstream
// browser's. Bytes from the server go in through feed(); records for the
// server come out of take_output(). The certificate decision is the caller's
// (a verifier callback); without one every certificate is refused.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/reality/crypto.hpp"

namespace tavo::reality {

// Which browser's ClientHello to look like.
enum class HelloShape { Chrome, Firefox };
std::optional<HelloShape> parse_hello_shape(std::string_view name);  // "chrome", "firefox"

enum class TlsError {
  None,
  Decode,              // malformed message or record
  UnexpectedMessage,   // message out of order
  Unsupported,         // the server chose something not offered
  HelloRetry,          // the server asked for another key share
  BadRecordMac,        // a record did not authenticate
  RecordOverflow,
  CertificateRejected, // the verifier refused the chain
  BadSignature,        // CertificateVerify did not verify
  BadFinished,
  AlertReceived,
  Internal,
  Closed,              // write after close
};
const char* tls_error_text(TlsError e);
const char* alert_text(std::uint8_t alert);

// What a ClientHello hook may read and change before the hello is sent.
struct HelloContext {
  std::array<std::uint8_t, 32> random{};
  std::array<std::uint8_t, 32> session_id{};
  // The whole ClientHello handshake message (type and length included) with
  // an all-zero session id.
  std::vector<std::uint8_t> raw_with_zero_session_id;
  const crypto::Pkey* key_share_private = nullptr;  // the X25519 key offered
};

struct TlsClientConfig {
  std::string server_name;  // sent as SNI when not empty
  std::vector<std::string> alpn = {"h2", "http/1.1"};
  HelloShape shape = HelloShape::Chrome;
  // Fills the session id (default: random bytes). Returns false to abort.
  std::function<bool(HelloContext&)> hello_hook;
  // Decides on the server's chain (DER, leaf first). Returns true to accept.
  std::function<bool(const std::vector<std::vector<std::uint8_t>>& chain)> verify_chain;
};

class TlsClient {
 public:
  enum class State { Start, WaitServerHello, WaitEncryptedExtensions, WaitCertificate, WaitCertificateVerify,
                     WaitFinished, Connected, Closed, Failed };

  explicit TlsClient(TlsClientConfig config);
  ~TlsClient();

  // Queues the ClientHello. Call once.
  TlsError start();
  // Takes server bytes; all are consumed (partial records are kept).
  TlsError feed(std::span<const std::uint8_t> bytes);
  std::vector<std::uint8_t> take_output();
  bool has_output() const { return !out_.empty(); }

  bool connected() const { return state_ == State::Connected; }
  bool failed() const { return state_ == State::Failed; }
  State state() const { return state_; }
  TlsError error() const { return error_; }
  std::uint8_t alert() const { return alert_; }  // the received or sent alert
  bool peer_closed() const { return peer_closed_; }
  const std::string& alpn() const { return alpn_; }
  std::uint16_t cipher_suite() const { return suite_; }
  const std::vector<std::vector<std::uint8_t>>& peer_chain() const { return chain_; }

  // Application data received so far.
  std::size_t app_available() const { return app_in_.size() - app_off_; }
  std::size_t read_app(std::span<std::uint8_t> buf);
  // Encrypts application data into the output.
  TlsError write_app(std::span<const std::uint8_t> data);
  void send_close_notify();

 private:
  struct Keys {
    crypto::Bytes key, iv;
    std::uint64_t seq = 0;
  };
  TlsError fail(TlsError e, std::uint8_t alert);
  TlsError handle_record(std::uint8_t type, std::span<const std::uint8_t> body);
  TlsError handle_handshake_bytes(std::span<const std::uint8_t> bytes);
  TlsError handle_message(std::uint8_t type, std::span<const std::uint8_t> body,
                          std::span<const std::uint8_t> whole);
  TlsError on_server_hello(std::span<const std::uint8_t> body, std::span<const std::uint8_t> whole);
  TlsError on_encrypted_extensions(std::span<const std::uint8_t> body);
  TlsError on_certificate(std::span<const std::uint8_t> body);
  TlsError on_certificate_verify(std::span<const std::uint8_t> body);
  TlsError on_finished(std::span<const std::uint8_t> body);
  TlsError on_key_update(std::span<const std::uint8_t> body);
  void set_keys(Keys& k, const crypto::Bytes& secret);
  void write_record(std::uint8_t inner_type, std::span<const std::uint8_t> data);
  void transcript_add(std::span<const std::uint8_t> msg);
  crypto::Bytes transcript_hash() const;

  TlsClientConfig cfg_;
  State state_ = State::Start;
  TlsError error_ = TlsError::None;
  std::uint8_t alert_ = 0;
  bool peer_closed_ = false;
  bool cert_requested_ = false;
  bool write_closed_ = false;
  crypto::Pkey key_share_;
  std::vector<std::uint8_t> hello_;  // ClientHello message as sent
  std::vector<std::uint8_t> transcript_;
  std::uint16_t suite_ = 0;
  crypto::Aead aead_ = crypto::Aead::Aes128Gcm;
  crypto::Hash hash_ = crypto::Hash::Sha256;
  crypto::Bytes handshake_secret_, c_hs_, s_hs_, c_ap_, s_ap_;
  Keys read_keys_, write_keys_;
  bool read_encrypted_ = false, write_encrypted_ = false;
  std::vector<std::uint8_t> in_;       // partial record bytes
  std::vector<std::uint8_t> hs_buf_;   // partial handshake message bytes
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> app_in_;
  std::size_t app_off_ = 0;
  std::string alpn_;
  std::vector<std::vector<std::uint8_t>> chain_;
  std::vector<std::uint8_t> pending_write_;  // app data queued before the handshake ends
};

}  // namespace tavo::reality
