/*
 * Makes a P-256 key and a certificate signed with that same key, then writes both as DER, with the
 * certificate's fingerprint, into the caller's Identity. The steps are chained through ok, so a
 * failure skips the rest and the common exit still frees what was made. The Identity is filled
 * once both encodings exist, so an error leaves it unchanged.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lib/quic/quic.hpp"

namespace tavo::quic {

IdentityError make_self_signed(const std::string& dns_name, Identity& out) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) return IdentityError::KeyGeneration;
  IdentityError err = IdentityError::None;
  X509* x = X509_new();
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // A clear top bit keeps the serial number positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // Version 2 means X.509 v3, which the extension below needs. Validity starts an hour back, for
  // peers whose clocks run slow.
  bool ok = x && bn && X509_set_version(x, 2) == 1 && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) &&
            X509_gmtime_adj(X509_getm_notBefore(x), -3600) && X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365) &&
            X509_set_pubkey(x, key) == 1;
  BN_free(bn);
  if (ok) {
    X509_NAME* name = X509_get_subject_name(x);
    ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(dns_name.c_str()),
                                    -1, -1, 0) == 1 &&
         X509_set_issuer_name(x, name) == 1;
  }
  if (ok) {
    std::string san = "DNS:" + dns_name;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    ok = ext && X509_add_ext(x, ext, -1) == 1;
    X509_EXTENSION_free(ext);
  }
  // Signing comes last, because the signature covers the names, dates and extension set above.
  ok = ok && X509_sign(x, key, EVP_sha256()) > 0;
  if (!ok) err = IdentityError::Certificate;
  if (ok) {
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    unsigned char* kder = nullptr;
    int klen = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8, &kder) : -1;
    if (len > 0 && klen > 0) {
      out.cert_der.assign(der, der + len);
      out.key_der.assign(kder, kder + klen);
      out.fingerprint = certificate_fingerprint(out.cert_der);
    } else {
      err = IdentityError::Encoding;
    }
    OPENSSL_free(der);
    // This buffer held the private key, so it is wiped before it is freed.
    OPENSSL_clear_free(kder, klen > 0 ? static_cast<std::size_t>(klen) : 0);
    PKCS8_PRIV_KEY_INFO_free(p8);
  }
  X509_free(x);
  EVP_PKEY_free(key);
  return err;
}

}  // namespace tavo::quic
