/*
 * Generates short-lived X.509 certificates and OCSP responses in memory with OpenSSL, and lets a
 * test change the process-wide list of extra trusted roots. A certificate comes back as DER, PEM
 * and a shared key, and that same value is passed in again as the issuer of the next level, so a
 * hierarchy is built from the root down. A root becomes trusted when its DER joins the extra list
 * and the cached shared verifier is dropped, which makes the next use rebuild it. The checked
 * OpenSSL steps throw std::runtime_error when they fail.
 */
#include "lib/trust/test_seam.hpp"

#include <ctime>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "lib/trust/detail.hpp"

namespace tavo::trust::testing {

// The list changes before the cached verifier is dropped. In the other order a concurrent user
// could rebuild from the old list between the two calls, and the new root would stay unseen until
// the next reset.
void add_test_root(DerView der) {
  detail::add_extra_root(DerCert(der.begin(), der.end()));
  detail::reset_shared_verifier();
}

void clear_test_roots() {
  detail::clear_extra_roots();
  detail::reset_shared_verifier();
}

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

// The context carries both certificates because "hash" is computed from the subject's key and
// "keyid:always" is copied from the issuer's key identifier. The public key must therefore be set
// on `cert` before this is called.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer and has no terminating zero, so the text is copied by
  // length before the caller frees the BIO.
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

TestCert make_cert(const CertSpec& spec, const TestCert* issuer) {
  TestCert out;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  // Ownership passes to `out` at once, so a later throw still frees the key.
  out.key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);

  X509* cert = X509_new();
  check(cert != nullptr, "cert");
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER integer within 16 bytes: a first byte of 0xff becomes 0x7f
  // and needs no leading zero byte to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  const std::int64_t now = std::time(nullptr);
  const std::int64_t nb = spec.not_before != 0 ? spec.not_before : now - 3600;
  const std::int64_t na = spec.not_after != 0 ? spec.not_after : now + 30 * 86400;
  ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(nb));
  ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(na));
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
  X509_set_pubkey(cert, key);

  // By default the certificate is its own issuer and signs with its own key. With an issuer given,
  // a second X509 is parsed from its DER and freed at the end, while its key is borrowed from the
  // caller's TestCert.
  X509* issuer_cert = cert;
  EVP_PKEY* issuer_key = key;
  X509* parsed_issuer = nullptr;
  if (issuer != nullptr) {
    const unsigned char* p = issuer->der.data();
    parsed_issuer = d2i_X509(nullptr, &p, static_cast<long>(issuer->der.size()));
    check(parsed_issuer != nullptr, "issuer");
    issuer_cert = parsed_issuer;
    issuer_key = issuer->key.get();
  }
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  add_ext(cert, issuer_cert, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) add_ext(cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (spec.is_ca) {
    add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    add_ext(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, issuer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    // Any other `eku` value adds no extended key usage, and a CA ignores the field.
    if (spec.eku == "server") add_ext(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
    if (spec.eku == "client") add_ext(cert, issuer_cert, NID_ext_key_usage, "clientAuth");
  }
  std::string san;
  // Builds OpenSSL's comma-separated form: names a and b with address ::1 give
  // "DNS:a,DNS:b,IP:::1".
  for (const auto& d : spec.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : spec.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) add_ext(cert, issuer_cert, NID_subject_alt_name, san.c_str());
  // Signing comes after all fields and extensions are set, because the signature covers them. The
  // call returns the signature's length, hence the test for more than zero.
  check(X509_sign(cert, issuer_key, EVP_sha256()) > 0, "sign");

  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer, which has to go back through
  // OPENSSL_free.
  const int len = i2d_X509(cert, &der);
  check(len > 0, "encode");
  out.der.assign(der, der + len);
  OPENSSL_free(der);

  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  out.cert_pem = bio_text(bio);
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bio_text(bio);
  BIO_free(bio);

  if (parsed_issuer != nullptr) X509_free(parsed_issuer);
  X509_free(cert);
  return out;
}

DerCert make_ocsp_response(const TestCert& leaf, const TestCert& issuer, bool revoked) {
  const unsigned char* p = leaf.der.data();
  X509* leaf_x = d2i_X509(nullptr, &p, static_cast<long>(leaf.der.size()));
  p = issuer.der.data();
  X509* issuer_x = d2i_X509(nullptr, &p, static_cast<long>(issuer.der.size()));
  check(leaf_x && issuer_x, "parse");
  // The null digest selects SHA-1, the same choice the verifier makes when it looks the status up,
  // so the two IDs match.
  OCSP_CERTID* id = OCSP_cert_to_id(nullptr, leaf_x, issuer_x);
  OCSP_BASICRESP* basic = OCSP_BASICRESP_new();
  ASN1_TIME* now = ASN1_TIME_set(nullptr, std::time(nullptr) - 60);
  ASN1_TIME* next = ASN1_TIME_set(nullptr, std::time(nullptr) + 86400);
  // A revoked status needs a revocation time and may carry a reason; a good one takes null and -1.
  // The response is valid from one minute ago to one day ahead.
  OCSP_basic_add1_status(basic, id, revoked ? V_OCSP_CERTSTATUS_REVOKED : V_OCSP_CERTSTATUS_GOOD,
                         revoked ? OCSP_REVOKED_STATUS_KEYCOMPROMISE : -1, revoked ? now : nullptr, now, next);
  check(OCSP_basic_sign(basic, issuer_x, issuer.key.get(), EVP_sha256(), nullptr, 0) == 1, "ocsp sign");
  OCSP_RESPONSE* resp = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic);
  unsigned char* der = nullptr;
  const int len = i2d_OCSP_RESPONSE(resp, &der);
  DerCert out(der, der + len);
  OPENSSL_free(der);
  OCSP_RESPONSE_free(resp);
  OCSP_BASICRESP_free(basic);
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  OCSP_CERTID_free(id);
  X509_free(leaf_x);
  X509_free(issuer_x);
  return out;
}

LoopbackPki make_loopback_pki(bool trust_root) {
  LoopbackPki pki;
  CertSpec root;
  root.common_name = "tavo loopback test root";
  root.is_ca = true;
  pki.root = make_cert(root);
  CertSpec server;
  server.common_name = "localhost";
  server.dns_names = {"localhost"};
  server.ip_addresses = {"127.0.0.1", "::1"};
  pki.server = make_cert(server, &pki.root);
  // The root stays trusted for the whole process after `pki` is gone, until clear_test_roots is
  // called.
  if (trust_root) add_test_root(pki.root.der);
  return pki;
}

}  // namespace tavo::trust::testing
