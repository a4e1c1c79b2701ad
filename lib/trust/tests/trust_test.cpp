/*
 * Exercises the trust verifiers with generated root, intermediate and leaf certificates, with the
 * compiled-in roots, and with real TLS handshakes held in memory. Most cases build a hierarchy,
 * make a verifier over its root and compare the returned error kind or text; an empty result means
 * the chain was accepted. The log hook, the extra root list and the last server alert are
 * process-wide state, so the tests that change them set them back or reset them before use. Two
 * tests compare the project's own PEM decoding and its on-demand root parsing with OpenSSL's
 * reader and with a verifier built from parsed roots.
 */
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "lib/trust/detail.hpp"
#include "lib/trust/test_seam.hpp"
#include "lib/trust/verifier.hpp"

namespace tt = tavo::trust;
namespace ts = tavo::trust::testing;

namespace {

struct Pki {
  ts::TestCert root, inter, leaf;
};

// Issuers are made first, since each level is signed with the key of the one above. The root and
// intermediate keep the default validity, so bad dates in `leaf_spec` affect the leaf alone.
Pki make_pki(ts::CertSpec leaf_spec = {}) {
  Pki p;
  ts::CertSpec root;
  root.common_name = "unit root";
  root.is_ca = true;
  p.root = ts::make_cert(root);
  ts::CertSpec inter;
  inter.common_name = "unit intermediate";
  inter.is_ca = true;
  p.inter = ts::make_cert(inter, &p.root);
  // Default names go in only when the spec has neither DNS names nor addresses, so a case that
  // changes just dates or key usage still gets a leaf matching api.example.test.
  if (leaf_spec.dns_names.empty() && leaf_spec.ip_addresses.empty()) {
    leaf_spec.dns_names = {"api.example.test", "*.cdn.example.test"};
    leaf_spec.ip_addresses = {"127.0.0.1"};
  }
  p.leaf = ts::make_cert(leaf_spec, &p.inter);
  return p;
}

// The same vector is given for both sides, so the builder sees one list, parses it once and
// enables the system side too. The views need to last only for the call, because parsing copies
// what it needs.
std::shared_ptr<const tt::BothVerifier> verifier_for(const ts::TestCert& root) {
  std::vector<tt::DerView> roots{tt::DerView(root.der)};
  auto built = tt::build_trust_verifier(roots, roots);
  EXPECT_TRUE(built.verifier);
  return built.verifier;
}

// The default for `now` is evaluated at each call. The input holds views into `p`, `inters` and
// the caller's buffers, all of which outlive the synchronous check. A result with a value is a
// rejection.
tt::VerifyResult check(const tt::BothVerifier& v, const Pki& p, std::string_view name,
                       std::int64_t now = std::time(nullptr), tt::DerView ocsp = {}) {
  std::vector<tt::DerView> inters{tt::DerView(p.inter.der)};
  tt::ChainInput in;
  in.end_entity = p.leaf.der;
  in.intermediates = inters;
  in.server_name = name;
  in.now_unix = now;
  in.ocsp_response = ocsp;
  return v.verify_server_certificate(in);
}

}  // namespace

TEST(TrustVerifier, AcceptsGoodChainForDnsIpWildcardAndTrailingDot) {
  Pki p = make_pki();
  auto v = verifier_for(p.root);
  ASSERT_TRUE(v->has_system());
  // These take different paths: a plain DNS match, a trailing dot that is stripped first, an
  // address matched against the IP entries, and a single label matched by "*.cdn.example.test".
  for (const char* name : {"api.example.test", "api.example.test.", "127.0.0.1", "x.cdn.example.test"}) {
    auto r = check(*v, p, name);
    EXPECT_FALSE(r.has_value()) << name << ": " << (r ? r->text() : "");
  }
}

TEST(TrustVerifier, RejectsBadChainsWithMappedErrors) {
  const std::int64_t now = std::time(nullptr);
  struct Case {
    const char* label;
    ts::CertSpec leaf;
    std::string name;
    // When set, the verifier trusts an unrelated root in place of the one that issued the chain.
    bool foreign_root;
    tt::TrustErrorKind want;
  };
  ts::CertSpec expired;
  // The window runs from ten days ago to one day ago, so it is well formed but already over.
  expired.not_before = now - 10 * 86400;
  expired.not_after = now - 86400;
  ts::CertSpec future;
  future.not_before = now + 86400;
  future.not_after = now + 10 * 86400;
  ts::CertSpec client_only;
  // The chain itself is sound; it fails because the path check asks for the TLS server purpose.
  client_only.eku = "client";
  std::vector<Case> cases = {
      {"wrong name", {}, "other.example.test", false, tt::TrustErrorKind::NotValidForName},
      {"wrong ip", {}, "127.0.0.2", false, tt::TrustErrorKind::NotValidForName},
      {"wildcard is one label", {}, "a.b.cdn.example.test", false, tt::TrustErrorKind::NotValidForName},
      {"empty name", {}, "", false, tt::TrustErrorKind::NotValidForName},
      {"expired", expired, "api.example.test", false, tt::TrustErrorKind::Expired},
      {"not yet valid", future, "api.example.test", false, tt::TrustErrorKind::NotValidYet},
      {"client purpose only", client_only, "api.example.test", false, tt::TrustErrorKind::InvalidExtensions},
      {"unknown issuer", {}, "api.example.test", true, tt::TrustErrorKind::UnknownIssuer},
  };
  for (const auto& c : cases) {
    Pki p = make_pki(c.leaf);
    ts::CertSpec other_root;
    other_root.is_ca = true;
    // The unrelated root keeps the default common name "test", which matches neither issuer name
    // in the chain, so no trusted issuer can be found.
    auto trusted = c.foreign_root ? ts::make_cert(other_root) : p.root;
    auto v = verifier_for(trusted);
    auto r = check(*v, p, c.name);
    ASSERT_TRUE(r.has_value()) << c.label;
    EXPECT_EQ(r->kind, c.want) << c.label << ": " << r->text();
  }
}

TEST(TrustVerifier, EkuErrorHasFixedText) {
  tt::TrustError e{tt::TrustErrorKind::InvalidExtensions, {}};
  EXPECT_NE(e.text().find("certificate had invalid extensions"), std::string::npos);
}

TEST(TrustVerifier, MissingIntermediateIsUnknownIssuerAndGarbageIsBadEncoding) {
  Pki p = make_pki();
  auto v = verifier_for(p.root);
  // `intermediates` stays empty, so the leaf names an issuer that is neither supplied nor among
  // the roots.
  tt::ChainInput in;
  in.end_entity = p.leaf.der;
  in.server_name = "api.example.test";
  in.now_unix = std::time(nullptr);
  auto r = v->verify_server_certificate(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, tt::TrustErrorKind::UnknownIssuer);

  std::vector<std::uint8_t> garbage = {0x30, 0x03, 0x02, 0x01};
  in.end_entity = garbage;
  r = v->verify_server_certificate(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, tt::TrustErrorKind::BadEncoding);
  // Empty input takes its own path: it is refused before OpenSSL's decoder is called, with the
  // same error kind as bytes that do not parse.
  in.end_entity = {};
  r = v->verify_server_certificate(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, tt::TrustErrorKind::BadEncoding);
}

TEST(TrustVerifier, StapledRevocationRejectedOnlyBySystemSide) {
  Pki p = make_pki();
  // The intermediate signs both responses because it issued the leaf, which entitles it to state
  // the leaf's status.
  auto revoked = ts::make_ocsp_response(p.leaf, p.inter, true);
  auto good = ts::make_ocsp_response(p.leaf, p.inter, false);
  std::vector<std::uint8_t> junk = {1, 2, 3};
  auto v = verifier_for(p.root);
  // The WebPKI side runs first and ignores the response, so a Revoked result here has to come from
  // the system side.
  auto r = check(*v, p, "api.example.test", std::time(nullptr), revoked);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, tt::TrustErrorKind::Revoked);
  EXPECT_FALSE(check(*v, p, "api.example.test", std::time(nullptr), good));
  // A response that does not parse is ignored, and the chain's own acceptance stands.
  EXPECT_FALSE(check(*v, p, "api.example.test", std::time(nullptr), junk));

  // Without the system side a stapled revocation is not looked at.
  std::vector<tt::DerView> roots{tt::DerView(p.root.der)};
  // The empty second list makes the system side fail to build; the result is still a verifier,
  // with the WebPKI side alone.
  auto webpki_only = tt::build_trust_verifier(roots, {});
  ASSERT_TRUE(webpki_only.verifier);
  EXPECT_FALSE(webpki_only.verifier->has_system());
  EXPECT_FALSE(check(*webpki_only.verifier, p, "api.example.test", std::time(nullptr), revoked));
}

TEST(TrustVerifier, SystemSideClockAndBuildErrors) {
  Pki p = make_pki();
  std::vector<tt::DerView> roots{tt::DerView(p.root.der)};
  auto sys = tt::pinned_offline_verifier(roots);
  ASSERT_TRUE(sys.verifier);
  EXPECT_TRUE(sys.verifier->pinned_offline());
  std::vector<tt::DerView> inters{tt::DerView(p.inter.der)};
  tt::ChainInput in;
  in.end_entity = p.leaf.der;
  in.intermediates = inters;
  in.server_name = "api.example.test";
  // The clock test runs before any chain check, so an otherwise good chain is refused. The error
  // is of the General kind, whose text carries no "invalid peer certificate" prefix.
  in.now_unix = 978307199;
  auto r = sys.verifier->verify_server_certificate(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text(), "failed to get current time");

  auto empty = tt::pinned_offline_verifier({});
  ASSERT_TRUE(empty.error);
  EXPECT_EQ(empty.error->text(), "pinned offline verifier needs at least one root");
  std::vector<std::uint8_t> garbage = {0xde, 0xad};
  std::vector<tt::DerView> bad{tt::DerView(garbage)};
  // One unparsable root fails the whole build; it is not skipped.
  auto broken = tt::pinned_offline_verifier(bad);
  ASSERT_TRUE(broken.error);
  EXPECT_EQ(broken.error->kind, tt::TrustErrorKind::BadEncoding);
}

TEST(TrustVerifier, UnavailableSystemSideLogsOnceAndFallsBack) {
  Pki p = make_pki();
  std::vector<std::string> lines;
  tt::set_log_hook([&](std::string_view target, std::string_view msg) { lines.emplace_back(msg); });
  std::vector<tt::DerView> roots{tt::DerView(p.root.der)};
  auto built = tt::build_trust_verifier(roots, {});
  ASSERT_TRUE(built.verifier);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "trust: system verifier unavailable, using WebPKI only: pinned offline verifier needs at least one root");
  EXPECT_FALSE(check(*built.verifier, p, "api.example.test"));
  // Still one line after a check: the notice belongs to building the verifier, not to using it.
  EXPECT_EQ(lines.size(), 1u);
  // The hook refers to the local `lines`, so it is removed before that vector goes away.
  tt::set_log_hook(nullptr);
}

TEST(TrustVerifier, SystemSideLogsRejections) {
  Pki p = make_pki();
  std::vector<std::string> lines;
  tt::set_log_hook([&](std::string_view target, std::string_view msg) {
    lines.push_back(std::string(target) + "|" + std::string(msg));
  });
  std::vector<tt::DerView> roots{tt::DerView(p.root.der)};
  // The system verifier is used by itself here. Inside BothVerifier the WebPKI side would refuse
  // the wrong name first and return, and the system side would log nothing.
  auto sys = tt::pinned_offline_verifier(roots);
  std::vector<tt::DerView> inters{tt::DerView(p.inter.der)};
  tt::ChainInput in;
  in.end_entity = p.leaf.der;
  in.intermediates = inters;
  in.server_name = "wrong.example.test";
  in.now_unix = std::time(nullptr);
  ASSERT_TRUE(sys.verifier->verify_server_certificate(in));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string(tt::kSystemVerifyTarget) +
                          "|failed to verify TLS certificate: invalid peer certificate: not valid for name");
  tt::set_log_hook(nullptr);
}

namespace tavo::trust::detail {
// Declared here so that the test can give the raw bundle text to both decoders.
extern const char kRootsPem[];
extern const std::size_t kRootsPemSize;
extern const std::size_t kRootsCount;
}  // namespace tavo::trust::detail

namespace {
// What OpenSSL's PEM reader gives for the certificate blocks of `pem`.
std::vector<tt::DerCert> pem_read_bio_certificates(std::string_view pem) {
  std::vector<tt::DerCert> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // The loop stops at the end of the text or at the first block that cannot be read. Each
  // successful read allocates three buffers, which are freed in every round, also for blocks of
  // another type.
  while (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    if (std::string_view(name) == PEM_STRING_X509 && len > 0) out.emplace_back(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  // Running out of blocks is itself reported as an error. Left in the thread's queue it could
  // confuse a later SSL_get_error.
  ERR_clear_error();
  return out;
}
}  // namespace

// The compiled-in roots are decoded from their PEM text without OpenSSL's PEM reader: the
// same certificates as that reader gives, in the same order, for the whole bundle and for
// blocks with CRLF lines, unwrapped text, padding and bad text.
TEST(TrustShared, CompiledInRootsDecodeAsThePemReaderReadsThem) {
  const std::string_view bundle(tt::detail::kRootsPem, tt::detail::kRootsPemSize);
  // The count is only a size hint for the output vector, so comparing the decoded size with it is
  // a real check.
  const auto decoded = tt::detail::decode_pem_certificates(bundle, tt::detail::kRootsCount);
  EXPECT_EQ(decoded.size(), tt::detail::kRootsCount);
  EXPECT_EQ(decoded, pem_read_bio_certificates(bundle));

  const std::string b = "-----BEGIN CERTIFICATE-----\n", e = "\n-----END CERTIFICATE-----\n";
  // Four base64 digits carry 24 bits, so "TWFu" is the three bytes "Man". "TQ==" has two digits,
  // 12 bits, of which the first 8 are "M". Where a block is bad, `want` lists the blocks read
  // before it.
  const struct {
    std::string pem;
    std::vector<tt::DerCert> want;
  } rows[] = {
      {b + "TWFu" + e, {{'M', 'a', 'n'}}},
      {b + "TWE=" + e, {{'M', 'a'}}},
      {b + "TQ==" + e, {{'M'}}},
      {"-----BEGIN CERTIFICATE-----\r\nTW\r\nFu\r\n-----END CERTIFICATE-----\r\n", {{'M', 'a', 'n'}}},
      {"text before\n" + b + "TWFu" + e + "between\n" + b + "TQ==" + e, {{'M', 'a', 'n'}, {'M'}}},
      {b + "TW*u" + e + b + "TQ==" + e, {}},          // a bad block ends the reading
      {b + "TQ==" + e + b + "TQ=u" + e, {{'M'}}},     // a digit after the padding
      {b + "TQ" + e, {}},                             // unpadded: not read
      {b + "TWFu", {}},                               // no end line
      {"", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pem);
    EXPECT_EQ(tt::detail::decode_pem_certificates(row.pem, 0), row.want);
    // Comparing with OpenSSL as well proves that the expected bytes in the table follow its reader
    // and not just our own decoder.
    EXPECT_EQ(tt::detail::decode_pem_certificates(row.pem, 0), pem_read_bio_certificates(row.pem));
  }
}

TEST(TrustShared, BuiltinRootsLoadAndTestRootSeamWorks) {
  auto shared = tt::shared_trust_verifier();
  ASSERT_TRUE(shared);
  EXPECT_TRUE(shared->has_system());
  EXPECT_GT(shared->webpki().root_count(), 50u);
  // Pointer equality: without a reset in between, both calls return the one cached object.
  EXPECT_EQ(shared, tt::shared_trust_verifier());

  Pki p = make_pki();
  // The order matters: verify_chain takes the first element as the end entity and the rest as
  // intermediates.
  std::vector<tt::DerView> chain{tt::DerView(p.leaf.der), tt::DerView(p.inter.der)};
  auto r = tt::verify_chain(chain, "api.example.test", std::time(nullptr));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, tt::TrustErrorKind::UnknownIssuer);
  // This drops the cached verifier, so the next verify_chain builds one that includes the new
  // root. The object held in `shared` stays alive but does not change.
  ts::add_test_root(p.root.der);
  EXPECT_FALSE(tt::verify_chain(chain, "api.example.test", std::time(nullptr)));
  ts::clear_test_roots();
  // The value present here is an error: the chain is refused again once the root is gone.
  EXPECT_TRUE(tt::verify_chain(chain, "api.example.test", std::time(nullptr)));
}

// The shared verifier keeps the compiled-in roots as DER and parses a root when a check
// first asks for its subject; it answers as a verifier built from every parsed root does.
// Each root presented as the whole chain is found among the trusted roots by its subject
// (the check then fails on the name, not on an unknown issuer), but for a root that shares
// its subject with another one, which the check may try first.
TEST(TrustShared, RootsParsedOnLookupAnswerAsParsedRootsDo) {
  const std::vector<tt::DerCert> ders = tt::builtin_root_ders();
  ASSERT_GT(ders.size(), 50u);
  // The views point into `ders`, which must stay unchanged while they are in use.
  const std::vector<tt::DerView> views(ders.begin(), ders.end());
  auto parsed = tt::build_trust_verifier(views, views);
  ASSERT_TRUE(parsed.verifier);
  auto shared = tt::shared_trust_verifier();
  EXPECT_EQ(shared->webpki().root_count(), parsed.verifier->webpki().root_count());
  EXPECT_EQ(shared->debug_string(), parsed.verifier->debug_string());
  // One time for both verifiers, so a validity limit passing between two calls cannot make their
  // answers differ.
  const std::int64_t now = std::time(nullptr);
  std::size_t found = 0;
  for (std::size_t i = 0; i < ders.size(); ++i) {
    SCOPED_TRACE(i);
    tt::ChainInput in;
    in.end_entity = views[i];
    in.server_name = "unrelated.example.test";
    in.now_unix = now;
    const auto a = parsed.verifier->verify_server_certificate(in);
    const auto b = shared->verify_server_certificate(in);
    // No root is expected to match the unrelated name, so both verifiers have to refuse; what is
    // compared is the reason.
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    // The comparison adds 1 when the root was found and 0 when it was not.
    found += b->kind != tt::TrustErrorKind::UnknownIssuer;
  }
  EXPECT_GE(found, ders.size() - 2);
}

// A real TLS handshake over a socket pair with the verifier installed on the client.
namespace {
struct HandshakeResult {
  bool ok;
  std::optional<tt::TrustError> failure;
  int alert = -1;  // the TLS alert the server received (-1: none)
};

// The info callback gets no user data pointer here, so the alert is passed through a global.
// Handshakes must therefore not run at the same time.
int g_server_alert = -1;
void note_server_alert(const SSL*, int where, int ret) {
  // The alert's level is in the high byte and its description in the low one: a fatal unknown_ca
  // arrives as 0x0230, and the mask leaves 0x30, which is 48.
  if (where & SSL_CB_READ_ALERT) g_server_alert = ret & 0xFF;
}

// Runs client and server in one thread over a pair of linked memory BIOs, letting each side
// advance in turn until the client finishes or fails.
HandshakeResult handshake(const Pki& p, const char* expected_name) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  // The BIO reads the PEM text in place without copying it, so `p` must outlive it.
  BIO* cb = BIO_new_mem_buf(p.leaf.cert_pem.data(), static_cast<int>(p.leaf.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* ib = BIO_new_mem_buf(p.inter.cert_pem.data(), static_cast<int>(p.inter.cert_pem.size()));
  X509* inter = PEM_read_bio_X509(ib, nullptr, nullptr, nullptr);
  BIO_free(ib);
  SSL_CTX_use_certificate(sctx, cert);
  SSL_CTX_add1_chain_cert(sctx, inter);
  SSL_CTX_use_PrivateKey(sctx, p.leaf.key.get());
  // The server context took references of its own to both certificates, so ours are released here.
  X509_free(cert);
  X509_free(inter);
  EXPECT_TRUE(tt::install(cctx));
  // Without this reset, a handshake that raises no alert would report the one left by an earlier
  // handshake.
  g_server_alert = -1;
  SSL_CTX_set_info_callback(sctx, note_server_alert);

  SSL* s = SSL_new(sctx);
  SSL* c = SSL_new(cctx);
  tt::set_expected_name(c, expected_name);
  BIO *b1, *b2;
  BIO_new_bio_pair(&b1, 0, &b2, 0);
  // Each SSL object takes ownership of its BIO, given once for reading and writing, and SSL_free
  // releases it. No separate BIO_free may follow.
  SSL_set_bio(c, b1, b1);
  SSL_set_bio(s, b2, b2);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  bool c_done = false, failed = false;
  // The limit of 100 rounds keeps a stalled exchange from hanging the test.
  for (int i = 0; i < 100 && !c_done && !failed; ++i) {
    int rc = SSL_do_handshake(c);
    if (rc == 1) {
      c_done = true;
    } else if (SSL_get_error(c, rc) != SSL_ERROR_WANT_READ) {
      failed = true;
    }
    // The server is stepped even in the round where the client finished or failed. That is when it
    // reads the client's last message or the alert, which the callback records.
    SSL_do_handshake(s);
  }
  // The failure is read before the client object is freed, as it is looked up through that object.
  HandshakeResult out{c_done && !failed, tt::last_failure(c), g_server_alert};
  ERR_clear_error();
  SSL_free(c);
  SSL_free(s);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
  return out;
}
}  // namespace

TEST(TrustOpenSsl, HandshakeAcceptsTrustedAndRejectsWrongName) {
  Pki p = make_pki();
  ts::add_test_root(p.root.der);
  auto good = handshake(p, "api.example.test");
  EXPECT_TRUE(good.ok);
  EXPECT_FALSE(good.failure);
  auto bad = handshake(p, "evil.example.test");
  EXPECT_FALSE(bad.ok);
  ASSERT_TRUE(bad.failure);
  EXPECT_EQ(bad.failure->kind, tt::TrustErrorKind::NotValidForName);
  EXPECT_EQ(bad.alert, SSL_AD_BAD_CERTIFICATE);  // 42
  ts::clear_test_roots();
  // Same chain and name as the accepted handshake. Only the set of trusted roots has changed, so
  // the different outcome comes from that.
  auto unknown = handshake(p, "api.example.test");
  EXPECT_FALSE(unknown.ok);
  ASSERT_TRUE(unknown.failure);
  EXPECT_EQ(unknown.failure->kind, tt::TrustErrorKind::UnknownIssuer);
  EXPECT_EQ(unknown.alert, SSL_AD_UNKNOWN_CA);  // 48, not handshake_failure
}
