// Thin wrappers over libcrypto for the TLS 1.3 client: hashes, HMAC, HKDF,
// AEAD, X25519 and signature checks. Nothing here throws; failures are false
// or empty results.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

using EVP_PKEY = struct evp_pkey_st;
using EVP_MD = struct evp_md_st;

namespace tavo::reality::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class Hash { Sha256, Sha384, Sha512 };
const EVP_MD* md(Hash h);
std::size_t hash_len(Hash h);

Bytes digest(Hash h, ByteView data);
Bytes hmac(Hash h, ByteView key, ByteView data);
Bytes hkdf_extract(Hash h, ByteView salt, ByteView ikm);
Bytes hkdf_expand(Hash h, ByteView prk, ByteView info, std::size_t len);
// TLS 1.3 HKDF-Expand-Label (RFC 8446, 7.1).
Bytes expand_label(Hash h, ByteView secret, std::string_view label, ByteView context, std::size_t len);

enum class Aead { Aes128Gcm, Aes256Gcm, ChaCha20Poly1305 };
std::size_t aead_key_len(Aead a);
inline constexpr std::size_t kAeadTagLen = 16;
inline constexpr std::size_t kAeadNonceLen = 12;
// Returns ciphertext followed by the 16-byte tag.
std::optional<Bytes> aead_seal(Aead a, ByteView key, ByteView nonce, ByteView aad, ByteView plain);
// Input is ciphertext followed by the tag; nullopt when authentication fails.
std::optional<Bytes> aead_open(Aead a, ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

struct PkeyFree {
  void operator()(EVP_PKEY* p) const;
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey x25519_generate();
std::optional<std::array<std::uint8_t, 32>> x25519_public(const Pkey& key);
std::optional<std::array<std::uint8_t, 32>> x25519_private(const Pkey& key);
Pkey x25519_from_private(ByteView priv32);
// Shared secret with a raw 32-byte peer public key; nullopt for an invalid
// (for example all-zero result) key.
std::optional<Bytes> x25519_derive(const Pkey& mine, ByteView peer_public32);

// Verifies a TLS 1.3 signature scheme (0x0403/0503/0603 ECDSA, 0x0804-0806
// RSA-PSS, 0x0807 Ed25519) over msg with the key of a DER certificate.
bool verify_signature(ByteView cert_der, std::uint16_t scheme, ByteView msg, ByteView sig);

bool random_bytes(std::span<std::uint8_t> out);
bool equal_ct(ByteView a, ByteView b);

}  // namespace tavo::reality::crypto
