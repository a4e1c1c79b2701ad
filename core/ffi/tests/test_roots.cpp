// Only in the test build of the library (tavo_ffi_test), never in the shipped one: when
// the library is loaded, the certificates of the PEM file named by TAVO_FFI_TEST_ROOT
// become trusted roots, so that tests can complete exchanges with local stand-ins, and
// TAVO_FFI_TEST_BODY_LIMIT (a decimal count) lowers the longest text, binary, array or map
// the request encoder writes, so that tests can reach a body the encoder refuses.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

#include "core/ffi/api_ops.hpp"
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

bool lower_body_limit_from_environment() {
    const char* text = std::getenv("TAVO_FFI_TEST_BODY_LIMIT");
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    unsigned long long limit = std::strtoull(text, &end, 10);
    if (*end != '\0') return false;
    tavo::ffi::test_seam::set_body_length_limit(limit);
    return true;
}

const bool g_body_limit_lowered = lower_body_limit_from_environment();

}  // namespace
