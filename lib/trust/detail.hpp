// Internal to lib/trust: parsed root sets, the X.509 check both sides share,
// and the list of roots a test build added.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "lib/trust/verifier.hpp"

namespace tavo::trust {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

class RootSet {
 public:
  RootSet() = default;
  ~RootSet();
  RootSet(const RootSet&) = delete;
  RootSet& operator=(const RootSet&) = delete;

  // A store over parsed roots; on failure returns null and sets `error`.
  static std::shared_ptr<const RootSet> from_parsed(std::span<const X509Ptr> roots, TrustError* error);
  // A store over roots kept as DER: a root is parsed, and added to the store, the first
  // time a check asks for its subject. `shared` may serve several stores (each root is
  // then parsed once for all of them). Null when OpenSSL refuses the set-up.
  struct OnLookup;
  static std::shared_ptr<const RootSet> on_lookup(std::shared_ptr<OnLookup> shared);
  static std::shared_ptr<OnLookup> on_lookup_roots(std::vector<DerCert> ders);

  X509_STORE* store() const { return store_; }
  std::size_t size() const { return count_; }

 private:
  X509_STORE* store_ = nullptr;
  std::size_t count_ = 0;
};

namespace detail {
// Roots added by lib/trust/test_seam.hpp; empty outside tests.
void add_extra_root(DerCert der);
void clear_extra_roots();
std::vector<DerCert> extra_roots();
// Drops the process-wide verifier so the next use rebuilds it with the current roots.
void reset_shared_verifier();
void log_error(std::string_view target, std::string_view message);
// The certificates of a PEM text, in order: the bytes of each "CERTIFICATE"
// block, up to the first block that is not base64 (`expected` is room kept).
std::vector<DerCert> decode_pem_certificates(std::string_view pem, std::size_t expected);
}  // namespace detail

}  // namespace tavo::trust
