// Test builds only. Lets a test trust a root it generated and build small
// certificate hierarchies. Production targets never link this.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/trust/verifier.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace tavo::trust::testing {

// Adds a root to the built-in set of this process; the shared verifier is
// rebuilt on its next use.
void add_test_root(DerView der);
void clear_test_roots();

struct CertSpec {
  std::string common_name = "test";
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  bool is_ca = false;
  std::int64_t not_before = 0;  // Unix seconds; 0 means one hour ago
  std::int64_t not_after = 0;   // Unix seconds; 0 means thirty days ahead
  // Extended key usage of an end entity: "server", "client" or "" (none).
  std::string eku = "server";
};

struct TestCert {
  DerCert der;
  std::string cert_pem;
  std::string key_pem;
  std::shared_ptr<EVP_PKEY> key;
};

// Self-signed when issuer is null.
TestCert make_cert(const CertSpec& spec, const TestCert* issuer = nullptr);
// An OCSP response signed by `issuer` stating `leaf` revoked (or good).
DerCert make_ocsp_response(const TestCert& leaf, const TestCert& issuer, bool revoked);

// A CA with one server certificate for 127.0.0.1, ::1 and localhost; the CA is
// added as a test root. For loopback fixtures.
struct LoopbackPki {
  TestCert root;
  TestCert server;
};
LoopbackPki make_loopback_pki(bool trust_root = true);

}  // namespace tavo::trust::testing
