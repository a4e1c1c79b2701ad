// Only in the test build of the library (tavo_ffi_test), never in the shipped one: when
// the library is loaded, the certificates of the PEM file named by TAVO_FFI_TEST_ROOT
// become trusted roots, so that tests can complete exchanges with local stand-ins.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

#include "lib/trust/test_seam.hpp"

namespace {

bool add_roots_from_environment() {
    const char* path = std::getenv("TAVO_FFI_TEST_ROOT");
    if (path == nullptr || *path == '\0') return false;
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) return false;
    while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
        unsigned char* der = nullptr;
        int n = i2d_X509(cert, &der);
        if (n > 0) tavo::trust::testing::add_test_root(tavo::trust::DerView(der, static_cast<size_t>(n)));
        OPENSSL_free(der);
        X509_free(cert);
    }
    ERR_clear_error();  // the read that ends the loop leaves a "no start line" error behind
    std::fclose(f);
    return true;
}

const bool g_roots_added = add_roots_from_environment();

}  // namespace
