// The TLS client past its ServerHello: the harness plays a TLS 1.3 server with a fixed
// X25519 key, so what the fuzzer varies arrives encrypted under the keys the client derives
// and reaches the handshake messages behind the encryption.
//
// Input: one flags byte, then chunks of [2-byte length][bytes], each sealed as one record.
//   flags bit 0 clear: every chunk is handshake plaintext (EncryptedExtensions, Certificate,
//                      CertificateVerify, Finished, in any order and shape the fuzzer likes).
//   flags bit 0 set:   the first chunk is the EncryptedExtensions body; the harness then sends
//                      a valid Ed25519 certificate, its CertificateVerify and Finished, so the
//                      client connects, and every later chunk is an application-phase record
//                      whose first byte picks its type (application data, handshake such as
//                      KeyUpdate, alert).
//   flags bits 1-2:    the cipher suite (AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305).
//   flags bits 3-5:    how many bytes the client is fed at a time.
//   flags bit 6:       the client is a REALITY client (its session id sealed under the key the
//                      harness, as the node, derives too): the harness's certificate is then the
//                      node's temporary one, signed with that key's HMAC (or, with bit 7, the
//                      plain self-signed one, which the client must refuse), and the
//                      application records carry the VLESS response the client strips.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/reality/client_hello.hpp"
#include "lib/reality/crypto.hpp"
#include "lib/reality/reality.hpp"
#include "lib/reality/tls13.hpp"

namespace {

using namespace tavo::reality;
namespace c = tavo::reality::crypto;
using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put24(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 16));
  put16(b, v);
}
Bytes message(std::uint8_t type, const Bytes& body) {
  Bytes m{type};
  put24(m, body.size());
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// A self-signed Ed25519 certificate and its key, made once.
struct Identity {
  EVP_PKEY* key = nullptr;
  Bytes der;
  Identity() {
    EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kc);
    EVP_PKEY_keygen(kc, &key);
    EVP_PKEY_CTX_free(kc);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fuzz.example"),
                               -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, key, nullptr);
    unsigned char* p = nullptr;
    const int n = i2d_X509(x, &p);
    der.assign(p, p + n);
    OPENSSL_free(p);
    X509_free(x);
  }
};

struct Suite {
  std::uint16_t id;
  c::Aead aead;
  c::Hash hash;
};
constexpr Suite kSuites[] = {{0x1301, c::Aead::Aes128Gcm, c::Hash::Sha256},
                             {0x1302, c::Aead::Aes256Gcm, c::Hash::Sha384},
                             {0x1303, c::Aead::ChaCha20Poly1305, c::Hash::Sha256},
                             {0x1301, c::Aead::Aes128Gcm, c::Hash::Sha256}};

struct Sealer {
  Suite suite;
  Bytes secret, key, iv;
  std::uint64_t seq = 0;
  void set(const Bytes& s) {
    secret = s;
    key = c::expand_label(suite.hash, secret, "key", {}, c::aead_key_len(suite.aead));
    iv = c::expand_label(suite.hash, secret, "iv", {}, c::kAeadNonceLen);
    seq = 0;
  }
  Bytes seal(std::uint8_t type, std::span<const std::uint8_t> plain) {
    Bytes inner(plain.begin(), plain.end());
    inner.push_back(type);
    Bytes nonce = iv;
    for (int i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
    ++seq;
    Bytes rec{0x17, 0x03, 0x03};
    put16(rec, inner.size() + c::kAeadTagLen);
    const Bytes aad = rec;
    auto sealed = c::aead_seal(suite.aead, key, nonce, aad, inner);
    if (sealed) rec.insert(rec.end(), sealed->begin(), sealed->end());
    return rec;
  }
};

// The TLS client alone, or the REALITY client around it.
struct Client {
  std::optional<TlsClient> tls;
  std::optional<RealityClient> reality;
  explicit Client(bool is_reality, const PublicKey& node_key) {
    if (is_reality) {
      RealityConfig cfg;
      cfg.server_name = "fuzz.example";
      cfg.public_key = node_key;
      cfg.short_id = {1, 2, 3, 4, 5, 6, 7, 8};
      cfg.unix_time = [] { return 1767225600u; };
      reality.emplace(cfg, UserId{}, VlessCommand::Tcp, VlessTarget::domain("target.example", 443));
      reality->start();
    } else {
      TlsClientConfig cfg;
      cfg.server_name = "fuzz.example";
      cfg.verify_chain = [](const auto& chain) { return !chain.empty(); };
      tls.emplace(cfg);
      tls->start();
    }
  }
  Bytes take_output() { return tls ? tls->take_output() : reality->take_output(); }
  void feed(std::span<const std::uint8_t> b) {
    if (tls) tls->feed(b);
    else reality->feed(b);
  }
  bool failed() const { return tls ? tls->failed() : reality->failed(); }
  bool connected() const { return tls ? tls->connected() : reality->connected(); }
  void drain() {
    std::uint8_t buf[512];
    if (tls) {
      while (tls->app_available() > 0) tls->read_app(buf);
      return;
    }
    while (reality->available() > 0 && !reality->failed()) reality->read(buf);
  }
  void reply() {
    const std::uint8_t bytes[] = {'o', 'k'};
    if (tls) {
      tls->write_app(bytes);
      tls->send_close_notify();
    } else {
      reality->write(bytes);
      reality->close_write();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Identity identity;
  static const c::Pkey server_share = [] {
    std::uint8_t priv[32];
    for (int i = 0; i < 32; ++i) priv[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return c::x25519_from_private(priv);
  }();
  if (size < 1) return 0;
  const std::uint8_t flags = data[0];
  const bool connect = flags & 1;
  const Suite suite = kSuites[(flags >> 1) & 3];
  const std::size_t piece = 1 + ((flags >> 3) & 7) * 37;
  const bool is_reality = flags & 0x40;
  const bool untemporary = flags & 0x80;

  const auto pub = c::x25519_public(server_share);
  if (!pub || pub->size() != 32) return 0;
  PublicKey node_key;
  std::copy(pub->begin(), pub->end(), node_key.begin());
  Client tls(is_reality, node_key);
  const Bytes hello_record = tls.take_output();
  ClientHelloInfo info;
  std::size_t record_len = 0;
  if (parse_client_hello_record(hello_record, info, record_len) != HelloParse::Ok || !info.x25519_share) return 0;
  const Bytes client_hello(hello_record.begin() + 5, hello_record.begin() + static_cast<std::ptrdiff_t>(record_len));

  Bytes sh_body{0x03, 0x03};
  for (int i = 0; i < 32; ++i) sh_body.push_back(static_cast<std::uint8_t>(0xA0 + i));
  sh_body.push_back(static_cast<std::uint8_t>(info.session_id.size()));
  sh_body.insert(sh_body.end(), info.session_id.begin(), info.session_id.end());
  put16(sh_body, suite.id);
  sh_body.push_back(0);
  Bytes ext{0x00, 0x2b, 0x00, 0x02, 0x03, 0x04, 0x00, 0x33, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20};
  ext.insert(ext.end(), pub->begin(), pub->end());
  put16(sh_body, ext.size());
  sh_body.insert(sh_body.end(), ext.begin(), ext.end());
  const Bytes server_hello = message(2, sh_body);

  Bytes transcript = client_hello;
  transcript.insert(transcript.end(), server_hello.begin(), server_hello.end());
  const auto shared = c::x25519_derive(server_share, *info.x25519_share);
  if (!shared) return 0;
  const std::size_t hl = c::hash_len(suite.hash);
  const Bytes zeros(hl, 0);
  const Bytes early = c::hkdf_extract(suite.hash, zeros, zeros);
  const Bytes empty_hash = c::digest(suite.hash, {});
  const Bytes hs = c::hkdf_extract(suite.hash, c::expand_label(suite.hash, early, "derived", empty_hash, hl), *shared);
  const Bytes s_hs = c::expand_label(suite.hash, hs, "s hs traffic", c::digest(suite.hash, transcript), hl);

  Bytes wire{0x16, 0x03, 0x03};
  put16(wire, server_hello.size());
  wire.insert(wire.end(), server_hello.begin(), server_hello.end());
  Sealer sealer{suite, {}, {}, {}};
  sealer.set(s_hs);

  std::span<const std::uint8_t> in(data + 1, size - 1);
  auto next_chunk = [&](std::span<const std::uint8_t>& chunk) {
    if (in.size() < 2) return false;
    const std::size_t n = std::min<std::size_t>((in[0] << 8) | in[1], in.size() - 2);
    chunk = in.subspan(2, n);
    in = in.subspan(2 + n);
    return true;
  };
  std::span<const std::uint8_t> chunk;
  if (!connect) {
    while (next_chunk(chunk)) {
      const Bytes rec = sealer.seal(0x16, chunk);
      wire.insert(wire.end(), rec.begin(), rec.end());
    }
  } else {
    if (!next_chunk(chunk)) return 0;
    Bytes flight = message(8, Bytes(chunk.begin(), chunk.end()));
    Bytes der = identity.der;
    if (is_reality && !untemporary) {
      // The node's temporary certificate: its signature field (the last 64 bytes of an
      // Ed25519 certificate) is the HMAC of its public key under the key of this hello.
      const auto auth = derive_auth_key(*shared, info.random);
      std::uint8_t raw[32];
      std::size_t raw_len = sizeof raw;
      if (!auth || EVP_PKEY_get_raw_public_key(identity.key, raw, &raw_len) != 1) return 0;
      const auto mac = temporary_cert_signature(*auth, std::span<const std::uint8_t>(raw, raw_len));
      std::copy(mac.begin(), mac.end(), der.end() - static_cast<std::ptrdiff_t>(mac.size()));
    }
    Bytes cert_body{0x00};
    Bytes entry;
    put24(entry, der.size());
    entry.insert(entry.end(), der.begin(), der.end());
    put16(entry, 0);
    put24(cert_body, entry.size());
    cert_body.insert(cert_body.end(), entry.begin(), entry.end());
    const Bytes cert = message(11, cert_body);
    flight.insert(flight.end(), cert.begin(), cert.end());
    Bytes signed_part = transcript;
    signed_part.insert(signed_part.end(), flight.begin(), flight.end());
    Bytes content(64, 0x20);
    const std::string label = "TLS 1.3, server CertificateVerify";
    content.insert(content.end(), label.begin(), label.end());
    content.push_back(0);
    const Bytes th = c::digest(suite.hash, signed_part);
    content.insert(content.end(), th.begin(), th.end());
    Bytes sig(64);
    std::size_t sig_len = sig.size();
    EVP_MD_CTX* mc = EVP_MD_CTX_new();
    EVP_DigestSignInit(mc, nullptr, nullptr, nullptr, identity.key);
    EVP_DigestSign(mc, sig.data(), &sig_len, content.data(), content.size());
    EVP_MD_CTX_free(mc);
    Bytes cv_body{0x08, 0x07};
    put16(cv_body, sig_len);
    cv_body.insert(cv_body.end(), sig.begin(), sig.begin() + static_cast<std::ptrdiff_t>(sig_len));
    const Bytes cv = message(15, cv_body);
    flight.insert(flight.end(), cv.begin(), cv.end());
    Bytes fin_part = transcript;
    fin_part.insert(fin_part.end(), flight.begin(), flight.end());
    const Bytes fin_key = c::expand_label(suite.hash, s_hs, "finished", {}, hl);
    const Bytes fin = message(20, c::hmac(suite.hash, fin_key, c::digest(suite.hash, fin_part)));
    flight.insert(flight.end(), fin.begin(), fin.end());
    const Bytes rec = sealer.seal(0x16, flight);
    wire.insert(wire.end(), rec.begin(), rec.end());

    Bytes full = transcript;
    full.insert(full.end(), flight.begin(), flight.end());
    const Bytes master =
        c::hkdf_extract(suite.hash, c::expand_label(suite.hash, hs, "derived", empty_hash, hl), zeros);
    sealer.set(c::expand_label(suite.hash, master, "s ap traffic", c::digest(suite.hash, full), hl));
    static constexpr std::uint8_t kTypes[] = {0x17, 0x16, 0x15};
    while (next_chunk(chunk)) {
      if (chunk.empty()) continue;
      const std::uint8_t type = kTypes[chunk[0] % 3];
      const Bytes r = sealer.seal(type, chunk.subspan(1));
      wire.insert(wire.end(), r.begin(), r.end());
      // A KeyUpdate the server sends moves its later records to the next secret.
      if (type == 0x16 && chunk.size() > 1 && chunk[1] == 24)
        sealer.set(c::expand_label(suite.hash, sealer.secret, "traffic upd", {}, hl));
    }
  }

  for (std::size_t off = 0; off < wire.size() && !tls.failed(); off += piece)
    tls.feed(std::span<const std::uint8_t>(wire).subspan(off, std::min(piece, wire.size() - off)));
  tls.drain();
  if (tls.connected()) tls.reply();
  (void)tls.take_output();
  return 0;
}
