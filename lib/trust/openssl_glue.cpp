// Hooks the shared verifier into OpenSSL's certificate check.
#include <algorithm>
#include <ctime>
#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "lib/trust/verifier.hpp"

namespace tavo::trust {
namespace {

// Owned by the SSL_CTX through its ex-data slot and deleted by free_ctx_holder along with the
// context.
struct CtxHolder {
  std::shared_ptr<const BothVerifier> verifier;  // null: the shared one at check time
  // SHA-256 digests of a leaf's whole DER encoding, compared in verify_callback.
  std::vector<LeafPin> pins;
};

void free_ctx_holder(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<CtxHolder*>(ptr); }
void free_name(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }
void free_error(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<TrustError*>(ptr); }

// The slot number is reserved once per process, on first use, and holds for every SSL_CTX.
// Registering the free function here is what makes OpenSSL delete the stored object. The two
// functions below do the same for SSL objects.
int ctx_index() {
  static const int idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_ctx_holder);
  return idx;
}
int name_index() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_name);
  return idx;
}
int error_index() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_error);
  return idx;
}

// Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free. A
// certificate that cannot be encoded gives an empty vector.
std::vector<std::uint8_t> to_der(X509* x) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  std::vector<std::uint8_t> out;
  if (len > 0) out.assign(der, der + len);
  OPENSSL_free(der);
  return out;
}

// The slot owns one error at a time, so the previous one is deleted before its pointer is
// replaced.
void set_failure(SSL* ssl, TrustError error) {
  auto* old = static_cast<TrustError*>(SSL_get_ex_data(ssl, error_index()));
  delete old;
  SSL_set_ex_data(ssl, error_index(), new TrustError(std::move(error)));
}

// The verification error OpenSSL is told of, so that the peer gets the TLS alert that
// names the refusal (unknown_ca for an unknown issuer, bad_certificate, certificate_expired,
// certificate_revoked, unsupported_certificate) rather than handshake_failure.
int x509_error_for(TrustErrorKind kind) {
  switch (kind) {
    case TrustErrorKind::UnknownIssuer:
      return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case TrustErrorKind::Expired:
      return X509_V_ERR_CERT_HAS_EXPIRED;
    case TrustErrorKind::NotValidYet:
      return X509_V_ERR_CERT_NOT_YET_VALID;
    case TrustErrorKind::Revoked:
      return X509_V_ERR_CERT_REVOKED;
    case TrustErrorKind::InvalidExtensions:
      return X509_V_ERR_INVALID_PURPOSE;
    case TrustErrorKind::BadSignature:
      return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    case TrustErrorKind::NotValidForName:
      return X509_V_ERR_HOSTNAME_MISMATCH;
    case TrustErrorKind::BadEncoding:
    case TrustErrorKind::Other:
      return X509_V_ERR_CERT_REJECTED;
    case TrustErrorKind::General:
      // General includes a check that threw, which says nothing about the certificate, so it gets
      // the application code below.
      break;
  }
  return X509_V_ERR_APPLICATION_VERIFICATION;
}

// Runs in place of OpenSSL's own chain building, so a return of 1 accepts the peer with no further
// certificate check by OpenSSL. A refusal made through fail is recorded twice: as a TrustError for
// last_failure and as an X509 code that selects the alert.
int verify_callback(X509_STORE_CTX* store_ctx, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return 0;
  auto fail = [&](TrustError e) {
    const int error = x509_error_for(e.kind);
    set_failure(ssl, std::move(e));
    X509_STORE_CTX_set_error(store_ctx, error);
    return 0;
  };
  const auto* name = static_cast<const std::string*>(SSL_get_ex_data(ssl, name_index()));
  // This comes before the pin check, so a connection without an expected name is refused even when
  // its leaf is pinned.
  if (name == nullptr || name->empty()) return fail({TrustErrorKind::NotValidForName, {}});

  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  if (leaf == nullptr) return fail({TrustErrorKind::BadEncoding, {}});
  std::vector<DerCert> ders;
  ders.push_back(to_der(leaf));
  auto* holder = static_cast<CtxHolder*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ctx_index()));
  // A pinned leaf is accepted at once: its issuer, dates, name and OCSP response are not looked
  // at. The digest covers the full certificate, so a renewed one needs a new pin even if its key
  // is unchanged.
  if (holder != nullptr && !holder->pins.empty() && !ders.front().empty()) {
    LeafPin digest{};
    SHA256(ders.front().data(), ders.front().size(), digest.data());
    if (std::find(holder->pins.begin(), holder->pins.end(), digest) != holder->pins.end()) return 1;
  }
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store_ctx)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* c = sk_X509_value(chain, i);
      if (X509_cmp(c, leaf) == 0) continue;  // the peer's list starts with the end entity
      ders.push_back(to_der(c));
    }
  }
  // The views point into ders, which must not change from here until the verifier returns. The
  // leaf was pushed first, so it is views.front() and the intermediates start at index 1.
  std::vector<DerView> views(ders.begin(), ders.end());

  const unsigned char* ocsp = nullptr;
  const long ocsp_len = SSL_get_tlsext_status_ocsp_resp(ssl, &ocsp);
  DerView ocsp_view;
  // Without a stapled response the length is not positive and the view stays empty. Otherwise it
  // borrows memory that OpenSSL holds for this connection.
  if (ocsp != nullptr && ocsp_len > 0) ocsp_view = DerView(ocsp, static_cast<std::size_t>(ocsp_len));

  ChainInput in;
  in.end_entity = views.front();
  in.intermediates = std::span<const DerView>(views).subspan(1);
  in.server_name = *name;
  in.ocsp_response = ocsp_view;
  in.now_unix = static_cast<std::int64_t>(std::time(nullptr));

  VerifyResult result;
  // An exception from getting or running the verifier becomes a refusal that keeps its text,
  // instead of unwinding into OpenSSL's C code.
  try {
    std::shared_ptr<const BothVerifier> verifier =
        holder != nullptr && holder->verifier ? holder->verifier : shared_trust_verifier();
    result = verifier->verify_server_certificate(in);
  } catch (const std::exception& e) {
    result = TrustError{TrustErrorKind::General, e.what()};
  }
  // The result holds an error when the chain is refused and is empty when it is accepted.
  if (result) return fail(std::move(*result));
  return 1;
}

}  // namespace

// Call this before creating connections from ctx, since an SSL copies the verify mode and the OCSP
// request setting when it is made. A second call replaces the earlier verifier and pins. A null
// verifier selects the shared one.
bool install(SSL_CTX* ctx, std::shared_ptr<const BothVerifier> verifier, std::vector<LeafPin> pins) {
  if (ctx == nullptr) return false;
  auto* old = static_cast<CtxHolder*>(SSL_CTX_get_ex_data(ctx, ctx_index()));
  delete old;
  if (SSL_CTX_set_ex_data(ctx, ctx_index(), new CtxHolder{std::move(verifier), std::move(pins)}) != 1) return false;
  // Without SSL_VERIFY_PEER a client handshake would carry on after verify_callback returned 0.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_callback, nullptr);
  // Ask for a stapled OCSP response; the check uses it when the server sends one.
  SSL_CTX_set_tlsext_status_type(ctx, TLSEXT_STATUSTYPE_ocsp);
  return true;
}

// Must be called before the handshake, because verify_callback refuses a connection with no name
// or an empty one. The text is copied, so the caller's buffer need not outlive the call.
bool set_expected_name(SSL* ssl, std::string_view server_name) {
  if (ssl == nullptr) return false;
  auto* old = static_cast<std::string*>(SSL_get_ex_data(ssl, name_index()));
  delete old;
  return SSL_set_ex_data(ssl, name_index(), new std::string(server_name)) == 1;
}

// Returns a copy that stays valid after ssl is freed, or nullopt when no refusal was recorded on
// this connection.
std::optional<TrustError> last_failure(const SSL* ssl) {
  if (ssl == nullptr) return std::nullopt;
  const auto* e = static_cast<const TrustError*>(SSL_get_ex_data(ssl, error_index()));
  if (e == nullptr) return std::nullopt;
  return *e;
}

}  // namespace tavo::trust
