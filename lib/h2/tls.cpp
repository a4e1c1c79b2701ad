/*
 * Builds TLS contexts, runs the client handshake and issues throwaway certificates for tests,
 * using OpenSSL beneath asio. Both kinds of context require TLS 1.2 or later and carry an ALPN
 * list in wire form: the client offers its list, and the server chooses from that offer during the
 * handshake. make_test_pki creates a root and a leaf signed by it; the leaf and its key feed
 * make_server_context, and a client adds the root as its authority.
 */
#include "lib/h2/tls.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace tavo::h2 {

namespace {

// ALPN wire form puts a length byte before each name: {"h2"} becomes the three bytes 2, 'h', '2'.
// A name must therefore be 1 to 255 bytes long.
std::vector<unsigned char> alpn_wire(const std::vector<std::string>& protos) {
  std::vector<unsigned char> w;
  for (auto& p : protos) {
    w.push_back(static_cast<unsigned char>(p.size()));
    w.insert(w.end(), p.begin(), p.end());
  }
  return w;
}

struct AlpnList {
  std::vector<unsigned char> wire;
};

// Runs during the server's handshake, with the client's offer in `in`. The server's list is passed
// first, so its order decides between several matches; without a match the handshake ends with a
// fatal alert.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void* arg) {
  auto* mine = static_cast<AlpnList*>(arg);
  unsigned char* o = nullptr;
  // The result is a pointer into a list, not a copy, so the server's list must outlive this
  // callback.
  if (SSL_select_next_proto(&o, outlen, mine->wire.data(),
                            static_cast<unsigned int>(mine->wire.size()), in,
                            inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = o;
  return SSL_TLSEXT_ERR_OK;
}

// Makes the OpenSSL free function part of the deleter's type, so the unique_ptr needs no stored
// function pointer.
template <class T, void (*F)(T*)>
struct Del {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Del<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Del<X509, X509_free>>;

KeyPtr new_key() {
  KeyPtr k(EVP_EC_gen("P-256"));
  if (!k) throw std::runtime_error("key generation failed");
  return k;
}

std::string to_pem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p = nullptr;
  // The data stays owned by the BIO and has no terminating NUL, so it is copied by length before
  // BIO_free.
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

std::string key_pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // The null cipher writes the key unencrypted, so it loads without a passphrase.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

std::vector<std::uint8_t> to_der(X509* c) {
  // The first call only measures. The second writes and advances the pointer it is given, hence
  // the separate p.
  int n = i2d_X509(c, nullptr);
  std::vector<std::uint8_t> v(static_cast<std::size_t>(n));
  unsigned char* p = v.data();
  i2d_X509(c, &p);
  return v;
}

// The context supplies issuer and subject, from which values such as "hash" and "keyid" are
// computed, so the public key must be set beforehand. X509_add_ext stores a copy, so ex is freed
// here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ex = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ex) throw std::runtime_error("certificate extension failed");
  X509_add_ext(cert, ex, -1);
  X509_EXTENSION_free(ex);
}

// Returns an unsigned certificate, since the signature must also cover the extensions that the
// caller adds. A null issuer makes it name itself as issuer.
CertPtr make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                  long serial) {
  CertPtr c(X509_new());
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Starting an hour in the past tolerates clocks that differ slightly; the end is 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600L * 24 * 30);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  return c;
}

}  // namespace

asio::ssl::context make_client_context(const std::vector<std::string>& alpn) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  auto w = alpn_wire(alpn);
  // OpenSSL copies the list, so the local vector may go away.
  SSL_CTX_set_alpn_protos(ctx.native_handle(), w.data(), static_cast<unsigned int>(w.size()));
  return ctx;
}

asio::ssl::context make_server_context(const std::string& cert_pem, const std::string& key_pem,
                                       std::vector<std::string> alpn) {
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.use_certificate_chain(asio::buffer(cert_pem));
  ctx.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem);
  // The list lives as long as the context: it is attached as ex-data.
  auto* list = new AlpnList{alpn_wire(alpn)};
  // The index is allocated once per process and shared by the server contexts. Its callback
  // deletes the list when OpenSSL frees the SSL_CTX, so moving the asio context leaves the list in
  // place.
  static int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<AlpnList*>(ptr); });
  SSL_CTX_set_ex_data(ctx.native_handle(), idx, list);
  SSL_CTX_set_alpn_select_cb(ctx.native_handle(), select_alpn, list);
  return ctx;
}

bool is_ip_literal(std::string_view name) {
  std::error_code ec;
  (void)asio::ip::make_address(std::string(name), ec);
  return !ec;
}

asio::awaitable<std::unique_ptr<io::TlsStream>> client_handshake(asio::ip::tcp::socket sock,
                                                            asio::ssl::context& ctx,
                                                            const std::string& server_name) {
  io::TlsStream::Inner s(std::move(sock), ctx);
  if (!is_ip_literal(server_name))
    SSL_set_tlsext_host_name(s.native_handle(), server_name.c_str());
  auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::client,
                                         io::use_nothrow);
  if (ec) throw std::system_error(ec);
  co_return std::make_unique<io::TlsStream>(std::move(s));
}

// The root gets its subject key identifier first, because the leaf's "keyid" is taken from it.
// Each certificate is signed after its last extension, as a later change would invalidate the
// signature.
TestPki make_test_pki(const std::vector<std::string>& names) {
  auto root_key = new_key();
  auto root = make_cert(root_key.get(), "Tavo Test Root", nullptr, nullptr, 1);
  add_ext(root.get(), root.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(root.get(), root.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(root.get(), root.get(), NID_subject_key_identifier, "hash");
  X509_sign(root.get(), root_key.get(), EVP_sha256());

  auto leaf_key = new_key();
  auto leaf = make_cert(leaf_key.get(), names.empty() ? "localhost" : names[0], root.get(),
                        root_key.get(), 2);
  std::string san;
  for (auto& n : names) {
    if (!san.empty()) san += ",";
    san += (is_ip_literal(n) ? "IP:" : "DNS:") + n;
  }
  if (!san.empty()) add_ext(leaf.get(), root.get(), NID_subject_alt_name, san);
  add_ext(leaf.get(), root.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf.get(), root.get(), NID_ext_key_usage, "serverAuth");
  add_ext(leaf.get(), root.get(), NID_authority_key_identifier, "keyid");
  X509_sign(leaf.get(), root_key.get(), EVP_sha256());

  TestPki p;
  p.root_pem = to_pem(root.get());
  p.root_der = to_der(root.get());
  p.leaf_pem = to_pem(leaf.get());
  p.leaf_key_pem = key_pem(leaf_key.get());
  p.leaf_der = to_der(leaf.get());
  return p;
}

}  // namespace tavo::h2
