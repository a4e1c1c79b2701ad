/*
 * Wraps OpenSSL for hashing, TLS 1.3 key derivation, AEAD sealing, X25519 key agreement and
 * certificate signature checks. The derivation functions build on each other: expand_label encodes
 * its arguments and calls hkdf_expand, which, like hkdf_extract, rests on hmac. Failures are
 * reported by value, as an empty buffer, nullopt, a null key or false, so callers must test
 * results before using them. The functions share no mutable state.
 */
#include "lib/reality/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

namespace tavo::reality::crypto {

const EVP_MD* md(Hash h) {
  switch (h) {
    case Hash::Sha256: return EVP_sha256();
    case Hash::Sha384: return EVP_sha384();
    case Hash::Sha512: return EVP_sha512();
  }
  return EVP_sha256();
}

// Has to agree with md(), because digest() sizes its output buffer from this value before OpenSSL
// writes into it.
std::size_t hash_len(Hash h) { return h == Hash::Sha256 ? 32 : h == Hash::Sha384 ? 48 : 64; }

Bytes digest(Hash h, ByteView data) {
  Bytes out(hash_len(h));
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md(h), nullptr) != 1) return {};
  out.resize(n);
  return out;
}

Bytes hmac(Hash h, ByteView key, ByteView data) {
  // Sized for the largest digest OpenSSL can produce, then cut to the n bytes actually written.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  // An empty view may carry a null pointer, so HMAC is handed a valid address together with length
  // 0.
  static const std::uint8_t zero = 0;
  if (!HMAC(md(h), key.empty() ? &zero : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
            out.data(), &n))
    return {};
  out.resize(n);
  return out;
}

Bytes hkdf_extract(Hash h, ByteView salt, ByteView ikm) {
  // HKDF-Extract is HMAC(salt, ikm); an empty salt means hash_len zero bytes.
  Bytes zeros(hash_len(h), 0);
  return hmac(h, salt.empty() ? ByteView(zeros) : salt, ikm);
}

// Produces output in hash-sized blocks and trims the last one. With Sha256 and len 42, two rounds
// give 64 bytes, of which the first 42 are returned. A len of 0 returns an empty buffer without
// running a round.
Bytes hkdf_expand(Hash h, ByteView prk, ByteView info, std::size_t len) {
  Bytes out;
  Bytes t;
  std::uint8_t counter = 1;
  while (out.size() < len) {
    // Each block is chained to the one before: round one hashes info and 1, since t is still
    // empty, and round two hashes the first block, info and 2.
    Bytes in(t);
    in.insert(in.end(), info.begin(), info.end());
    in.push_back(counter++);
    t = hmac(h, prk, in);
    if (t.empty()) return {};
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(len);
  return out;
}

// Builds the TLS 1.3 HkdfLabel: output length in two bytes, then the prefixed label and the
// context, each behind a one-byte length. For label "key", an empty context and len 16, info is 00
// 10, 09, "tls13 key", 00, which is 13 bytes.
Bytes expand_label(Hash h, ByteView secret, std::string_view label, ByteView context, std::size_t len) {
  Bytes info;
  info.push_back(static_cast<std::uint8_t>(len >> 8));
  info.push_back(static_cast<std::uint8_t>(len));
  std::string full = "tls13 " + std::string(label);
  info.push_back(static_cast<std::uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(static_cast<std::uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return hkdf_expand(h, secret, info, len);
}

std::size_t aead_key_len(Aead a) { return a == Aead::Aes128Gcm ? 16 : 32; }

namespace {
const EVP_CIPHER* cipher(Aead a) {
  switch (a) {
    case Aead::Aes128Gcm: return EVP_aes_128_gcm();
    case Aead::Aes256Gcm: return EVP_aes_256_gcm();
    case Aead::ChaCha20Poly1305: return EVP_chacha20_poly1305();
  }
  return nullptr;
}

// Lets the early returns in aead_seal and aead_open release the context without cleanup code of
// their own.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
}  // namespace

// Returns the ciphertext with its tag appended, the layout aead_open expects. A key or nonce of
// the wrong length gives nullopt before OpenSSL is touched, as OpenSSL receives only their
// pointers and could not notice.
std::optional<Bytes> aead_seal(Aead a, ByteView key, ByteView nonce, ByteView aad, ByteView plain) {
  if (key.size() != aead_key_len(a) || nonce.size() != kAeadNonceLen) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher(a), nullptr, nullptr, nullptr) != 1) return std::nullopt;
  // The nonce length has to be set after the cipher is chosen and before the nonce is loaded,
  // hence the two init calls around this one.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1) return std::nullopt;
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) return std::nullopt;
  int n = 0;
  // A null output pointer marks the input as associated data, which must go in before any
  // plaintext.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::nullopt;
  Bytes out(plain.size() + kAeadTagLen);
  int len = 0;
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1)
    return std::nullopt;
  int fin = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) return std::nullopt;
  // The tag exists only once the final call has succeeded; it is written directly behind the
  // ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size()) != 1)
    return std::nullopt;
  return out;
}

// Splits the tag off the end, decrypts the rest and returns it only if the tag matches. Input
// consisting of just a tag is valid and opens to an empty buffer, which differs from the nullopt
// given on failure.
std::optional<Bytes> aead_open(Aead a, ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  if (key.size() != aead_key_len(a) || nonce.size() != kAeadNonceLen || sealed.size() < kAeadTagLen)
    return std::nullopt;
  std::size_t clen = sealed.size() - kAeadTagLen;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher(a), nullptr, nullptr, nullptr) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) return std::nullopt;
  int n = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)
    return std::nullopt;
  Bytes out(clen);
  int len = 0;
  if (clen > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(clen)) != 1)
    return std::nullopt;
  // Copied because the control call takes a non-const pointer, while sealed is a read-only view.
  Bytes tag(sealed.end() - kAeadTagLen, sealed.end());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) != 1) return std::nullopt;
  int fin = 0;
  // This is where the tag is compared. Until it succeeds, out holds unauthenticated plaintext, so
  // nothing may be returned earlier.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) return std::nullopt;
  return out;
}

void PkeyFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }

// Gives a null Pkey if key generation fails; the functions below that take a Pkey turn that into
// nullopt.
Pkey x25519_generate() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  return Pkey(k);
}

std::optional<std::array<std::uint8_t, 32>> x25519_public(const Pkey& key) {
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != 32) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 32>> x25519_private(const Pkey& key) {
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  if (!key || EVP_PKEY_get_raw_private_key(key.get(), out.data(), &len) != 1 || len != 32) return std::nullopt;
  return out;
}

Pkey x25519_from_private(ByteView priv32) {
  if (priv32.size() != 32) return nullptr;
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv32.data(), 32));
}

// Computes the shared secret from our private key and the peer's raw 32-byte public key. The
// secret is returned as it comes out of the exchange, with no hashing applied.
std::optional<Bytes> x25519_derive(const Pkey& mine, ByteView peer_public32) {
  if (!mine || peer_public32.size() != 32) return std::nullopt;
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public32.data(), 32));
  if (!peer) return std::nullopt;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine.get(), nullptr);
  if (!ctx) return std::nullopt;
  Bytes out(32);
  std::size_t len = out.size();
  // The steps are joined into one flag so that the context is freed on success and failure alike.
  bool ok = EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer.get()) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// Checks that the key inside the certificate made sig over msg under the given TLS signature
// scheme. Chain, name and validity dates are not looked at here. Undecodable certificates and
// unknown schemes give false.
bool verify_signature(ByteView cert_der, std::uint16_t scheme, ByteView msg, ByteView sig) {
  const unsigned char* p = cert_der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
  if (!cert) return false;
  // Borrowed from cert, so it is not freed separately and cert must stay alive until verification
  // is done.
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  bool ok = false;
  const EVP_MD* dg = nullptr;
  bool pss = false;
  int want_type = 0;
  switch (scheme) {
    case 0x0403: dg = EVP_sha256(); want_type = EVP_PKEY_EC; break;
    case 0x0503: dg = EVP_sha384(); want_type = EVP_PKEY_EC; break;
    case 0x0603: dg = EVP_sha512(); want_type = EVP_PKEY_EC; break;
    case 0x0804: dg = EVP_sha256(); pss = true; want_type = EVP_PKEY_RSA; break;
    case 0x0805: dg = EVP_sha384(); pss = true; want_type = EVP_PKEY_RSA; break;
    case 0x0806: dg = EVP_sha512(); pss = true; want_type = EVP_PKEY_RSA; break;
    // Ed25519 does its own hashing, so dg stays null, and it needs the one-shot EVP_DigestVerify
    // used below.
    case 0x0807: want_type = EVP_PKEY_ED25519; break;
    default: want_type = -1; break;
  }
  // The key type must fit the scheme: 0x0804 with an EC key is refused here. The -1 set for
  // unknown schemes fails the same test.
  if (pub && want_type > 0 && EVP_PKEY_get_base_id(pub) == want_type) {
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    if (mctx && EVP_DigestVerifyInit(mctx, &pctx, dg, nullptr, pub) == 1) {
      bool setup = true;
      if (pss) {
        // TLS 1.3 fixes the PSS salt to the digest's length, so 32 bytes for 0x0804. The context
        // pctx belongs to mctx and is freed with it.
        setup = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
      }
      ok = setup && EVP_DigestVerify(mctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    }
    EVP_MD_CTX_free(mctx);
  }
  X509_free(cert);
  return ok;
}

// An empty span succeeds without calling the generator; otherwise false means the buffer must not
// be used as random data.
bool random_bytes(std::span<std::uint8_t> out) {
  return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

// Differing lengths return at once, but equal-length contents are compared in constant time, so
// timing does not show where the first difference lies.
bool equal_ct(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavo::reality::crypto
