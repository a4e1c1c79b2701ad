/*
 * Runs a VLESS exchange inside a TLS 1.3 client, tying both the session id and the certificate
 * check to one key from an X25519 exchange. The free functions are stateless steps: key text
 * decoding, name classification, sealing and certificate comparison. RealityClient plugs them into
 * two callbacks of its TlsClient: the hello hook derives and stores the key, and the chain check
 * later uses it. Callers run start() first, then feed() received bytes; the request goes out once
 * TLS connects, and write() is accepted only after that. Once error_ is set, feed(), read() and
 * write() do nothing more.
 */
#include "lib/reality/reality.hpp"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstring>

#include "lib/encoding/base64.hpp"
#include "lib/reality/crypto.hpp"

namespace tavo::reality {

const char* reality_error_text(RealityError e) {
  switch (e) {
    case RealityError::None: return "no error";
    case RealityError::InvalidServerName: return "server name is not a dns name";
    case RealityError::Internal: return "internal reality error";
    case RealityError::NotVerified: return "server certificate did not prove the reality key";
    case RealityError::Tls: return "tls handshake failed";
    case RealityError::Vless: return "vless exchange failed";
    case RealityError::Io: return "connection failed";
    case RealityError::Timeout: return "deadline has elapsed";
  }
  // Reached only by a value outside the enum; with no default case, compilers can warn about an
  // unhandled variant.
  return "unknown";
}

KeyDecodeResult decode_public_key(std::string_view text) {
  using namespace tavo::encoding;
  KeyDecodeResult r;
  auto decoded = base64_decode(text, {Base64Alphabet::UrlSafe, Base64Padding::Optional, true});
  if (auto* e = std::get_if<Base64Error>(&decoded)) {
    r.error = "Invalid base64: " + base64_error_text(*e);
    return r;
  }
  const auto& out = std::get<std::vector<std::uint8_t>>(decoded);
  // Decoding accepts text of other lengths, so the size is checked before the fixed 32-byte copy.
  // Unpadded, 43 characters give 32 bytes, while 42 give 31 and end here.
  if (out.size() != 32) {
    r.error = "Invalid public key length: " + std::to_string(out.size()) + " (expected 32)";
    return r;
  }
  PublicKey k;
  std::memcpy(k.data(), out.data(), 32);
  r.key = k;
  return r;
}

std::string encode_public_key(const PublicKey& key) {
  return tavo::encoding::base64_encode(key, tavo::encoding::Base64Alphabet::UrlSafe, false);
}

ServerNameKind classify_server_name(std::string_view name) {
  std::string n(name);
  // Brackets are dropped only for the address test, so "[::1]" is Ip. The DNS checks below use the
  // original name, where a bracket is a forbidden character, so "[a.com]" is Invalid.
  if (n.size() >= 2 && n.front() == '[' && n.back() == ']') n = n.substr(1, n.size() - 2);
  unsigned char buf[16];
  if (inet_pton(AF_INET, n.c_str(), buf) == 1 || inet_pton(AF_INET6, n.c_str(), buf) == 1)
    return ServerNameKind::Ip;
  std::string_view d = name;
  // One trailing root dot is accepted and does not count towards the 253 limit.
  if (!d.empty() && d.back() == '.') d.remove_suffix(1);
  if (d.empty() || d.size() > 253) return ServerNameKind::Invalid;
  std::size_t start = 0;
  bool last_all_digits = true;
  // The bound includes d.size() so that a dot left at the end yields one more, empty label:
  // "a.com.." loses one dot above and is then Invalid.
  while (start <= d.size()) {
    std::size_t dot = d.find('.', start);
    if (dot == std::string_view::npos) dot = d.size();
    std::string_view label = d.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return ServerNameKind::Invalid;
    last_all_digits = true;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return ServerNameKind::Invalid;
      if (c < '0' || c > '9') last_all_digits = false;
    }
    start = dot + 1;
    if (dot == d.size()) break;
  }
  if (last_all_digits) return ServerNameKind::Invalid;  // looks like a malformed address
  return ServerNameKind::Dns;
}

std::optional<std::array<std::uint8_t, 32>> derive_auth_key(std::span<const std::uint8_t> shared,
                                                            std::span<const std::uint8_t> random) {
  if (shared.size() != 32 || random.size() != 32) return std::nullopt;
  static const std::uint8_t info[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y'};
  // The hello random is split: bytes 0-19 are the HKDF salt here, and bytes 20-31 serve as the
  // AEAD nonce for the session id.
  auto prk = crypto::hkdf_extract(crypto::Hash::Sha256, random.first(20), shared);
  auto okm = crypto::hkdf_expand(crypto::Hash::Sha256, prk, info, 32);
  if (okm.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> k;
  std::memcpy(k.data(), okm.data(), 32);
  return k;
}

std::array<std::uint8_t, 16> session_plaintext(const std::array<std::uint8_t, 3>& v, std::uint32_t t,
                                               const ShortId& sid) {
  std::array<std::uint8_t, 16> p{};
  p[0] = v[0], p[1] = v[1], p[2] = v[2], p[3] = 0;
  // The time is big-endian: 0x01020304 is stored as 01 02 03 04 in bytes 4-7. Both sides must
  // agree on this layout, with the short id in bytes 8-15.
  p[4] = static_cast<std::uint8_t>(t >> 24), p[5] = static_cast<std::uint8_t>(t >> 16);
  p[6] = static_cast<std::uint8_t>(t >> 8), p[7] = static_cast<std::uint8_t>(t);
  std::memcpy(p.data() + 8, sid.data(), 8);
  return p;
}

std::optional<std::array<std::uint8_t, 32>> seal_session_id(const std::array<std::uint8_t, 32>& key,
                                                            std::span<const std::uint8_t> random,
                                                            const std::array<std::uint8_t, 16>& plain,
                                                            std::span<const std::uint8_t> aad) {
  if (random.size() != 32) return std::nullopt;
  // 16 plaintext bytes plus the 16-byte tag fill the 32-byte session id exactly.
  auto sealed = crypto::aead_seal(crypto::Aead::Aes256Gcm, key, random.subspan(20, 12), aad, plain);
  if (!sealed || sealed->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out;
  std::memcpy(out.data(), sealed->data(), 32);
  return out;
}

std::optional<std::array<std::uint8_t, 16>> open_session_id(const std::array<std::uint8_t, 32>& key,
                                                            std::span<const std::uint8_t> random,
                                                            std::span<const std::uint8_t> sid,
                                                            std::span<const std::uint8_t> aad) {
  if (random.size() != 32 || sid.size() != 32) return std::nullopt;
  // Opening needs the same aad bytes that were sealed; a single changed byte makes authentication
  // fail and gives nullopt.
  auto opened = crypto::aead_open(crypto::Aead::Aes256Gcm, key, random.subspan(20, 12), aad, sid);
  if (!opened || opened->size() != 16) return std::nullopt;
  std::array<std::uint8_t, 16> out;
  std::memcpy(out.data(), opened->data(), 16);
  return out;
}

std::vector<std::uint8_t> temporary_cert_signature(const std::array<std::uint8_t, 32>& key,
                                                   std::span<const std::uint8_t> pub) {
  // HMAC-SHA512 gives 64 bytes, the length of an Ed25519 signature, so it can replace that field
  // without changing any DER length.
  return crypto::hmac(crypto::Hash::Sha512, key, pub);
}

// The signature field is compared with an expected HMAC, not checked as an Ed25519 signature.
// Names, dates and issuer are not examined here.
bool verify_temporary_cert(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  // d2i_X509 advances the pointer it is given, hence the copy p.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return false;
  bool ok = false;
  // pub, and sig below, are borrowed from cert, so X509_free must come after the comparison.
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  if (pub && EVP_PKEY_get_base_id(pub) == EVP_PKEY_ED25519) {
    std::uint8_t raw[32];
    std::size_t len = sizeof raw;
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, cert);
    if (EVP_PKEY_get_raw_public_key(pub, raw, &len) == 1 && len == 32 && sig) {
      auto want = temporary_cert_signature(key, std::span<const std::uint8_t>(raw, 32));
      ok = crypto::equal_ct(want, std::span<const std::uint8_t>(ASN1_STRING_get0_data(sig),
                                                               static_cast<std::size_t>(ASN1_STRING_length(sig))));
    }
  }
  X509_free(cert);
  return ok;
}

// --- client ---------------------------------------------------------------

RealityClient::RealityClient(RealityConfig config, UserId user, VlessCommand command, VlessTarget target)
    : cfg_(std::move(config)),
      user_(user),
      command_(command),
      target_(std::move(target)),
      tls_([this] {
        // Runs while tls_ is being constructed, so it may read only members declared before it. It
        // uses cfg_ because config has already been moved from. The callbacks capture this, so the
        // client must stay at the same address.
        TlsClientConfig t;
        t.server_name = cfg_.server_name;
        t.alpn = cfg_.alpn;
        t.shape = cfg_.shape;
        t.hello_hook = [this](HelloContext& ctx) {
          auto shared = crypto::x25519_derive(*ctx.key_share_private, cfg_.public_key);
          if (!shared) return false;
          auto key = derive_auth_key(*shared, ctx.random);
          if (!key) return false;
          auth_key_ = *key;
          auth_ready_ = true;
          std::uint32_t now = cfg_.unix_time
                                  ? cfg_.unix_time()
                                  : static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                                   std::chrono::system_clock::now().time_since_epoch())
                                                                   .count());
          // The aad is the hello with a zeroed session id, because the sealed value cannot cover
          // itself.
          auto sealed = seal_session_id(auth_key_, ctx.random, session_plaintext(cfg_.client_version, now, cfg_.short_id),
                                        ctx.raw_with_zero_session_id);
          if (!sealed) return false;
          ctx.session_id = *sealed;
          return true;
        };
        t.verify_chain = [this](const std::vector<std::vector<std::uint8_t>>& chain) {
          // Only the leaf is checked. The result is kept so that sync_error() can tell a failed
          // key proof from other TLS failures.
          verified_ = auth_ready_ && !chain.empty() && verify_temporary_cert(auth_key_, chain.front());
          return verified_;
        };
        return t;
      }()) {}

RealityError RealityClient::start() {
  if (classify_server_name(cfg_.server_name) != ServerNameKind::Dns) {
    error_ = RealityError::InvalidServerName;
    return error_;
  }
  // A trial encoding, thrown away, reports a bad target before any handshake; feed() later encodes
  // the same values without checking the result.
  std::vector<std::uint8_t> probe;
  if (VlessError e = encode_request(probe, user_, command_, target_); e != VlessError::None) {
    vless_error_ = e;
    error_ = RealityError::Vless;
    return error_;
  }
  if (tls_.start() != TlsError::None) error_ = RealityError::Internal;
  return error_;
}

RealityError RealityClient::sync_error() {
  // The first error found stays, and a TLS failure is reported ahead of a VLESS one.
  if (error_ != RealityError::None) return error_;
  if (tls_.failed()) {
    error_ = tls_.error() == TlsError::CertificateRejected && !verified_ ? RealityError::NotVerified
                                                                         : RealityError::Tls;
    return error_;
  }
  if (response_.error() != VlessError::None) {
    vless_error_ = response_.error();
    error_ = RealityError::Vless;
  }
  return error_;
}

RealityError RealityClient::feed(std::span<const std::uint8_t> bytes) {
  if (error_ != RealityError::None) return error_;
  tls_.feed(bytes);
  if (sync_error() != RealityError::None) return error_;
  if (tls_.connected() && !request_sent_) {
    // Set before writing so that later feed() calls cannot send the request twice.
    request_sent_ = true;
    std::vector<std::uint8_t> req;
    encode_request(req, user_, command_, target_);
    tls_.write_app(req);
  }
  return sync_error();
}

std::size_t RealityClient::read(std::span<std::uint8_t> buf) {
  if (error_ != RealityError::None) return 0;
  // A chunk may hold nothing but response header and leave no payload, so reading goes on until
  // payload appears or no data is left.
  while (tls_.app_available() > 0) {
    std::size_t n = tls_.read_app(buf);
    auto payload = response_.filter(buf.first(n));
    if (sync_error() != RealityError::None) return 0;
    if (!payload.empty()) {
      // Payload must start at the front of buf. If 2 header bytes precede 8 payload bytes in buf,
      // those 8 move down by 2; the ranges overlap, hence memmove.
      if (payload.data() != buf.data()) std::memmove(buf.data(), payload.data(), payload.size());
      return payload.size();
    }
  }
  return 0;
}

RealityError RealityClient::write(std::span<const std::uint8_t> data) {
  if (error_ != RealityError::None) return error_;
  // The request must be the first application data, so writing too early is an error that also
  // ends the client for later calls.
  if (!request_sent_) {
    error_ = RealityError::Tls;
    return error_;
  }
  tls_.write_app(data);
  return sync_error();
}

std::string RealityClient::detail() const {
  std::string s = reality_error_text(error_);
  if (error_ == RealityError::Tls) {
    s += ": ";
    s += tls_error_text(tls_.error());
    // The alert is named only when the peer sent one.
    if (tls_.error() == TlsError::AlertReceived) {
      s += " ";
      s += alert_text(tls_.alert());
    }
  } else if (error_ == RealityError::Vless) {
    s += ": ";
    s += vless_error_text(vless_error_);
  }
  return s;
}

}  // namespace tavo::reality
