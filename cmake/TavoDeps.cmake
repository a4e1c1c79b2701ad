# Packages from Debian 12 (installed by scripts/deps).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
include(GoogleTest)

pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2)
# ngtcp2's GnuTLS helper, loaded at run time by lib/quic: its headers only.
pkg_check_modules(NGTCP2_CRYPTO REQUIRED IMPORTED_TARGET libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(MNL REQUIRED IMPORTED_TARGET libmnl)
pkg_check_modules(NFTABLES REQUIRED IMPORTED_TARGET libnftables)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)

# Defined for every target so that all of them can share one precompiled header.
# asio decides whether it has aligned_alloc from a libstdc++ macro, so a unit that includes
# asio before any standard header would decide otherwise than the rest and pair its
# allocations with the other units' frees: the build says it once for all of them.
add_compile_definitions(ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_SEPARATE_COMPILATION ASIO_HAS_STD_ALIGNED_ALLOC=1
                        MSGPACK_NO_BOOST MSGPACK_DEFAULT_API_VERSION=3 GTEST_HAS_PTHREAD=1 FMT_SHARED)

# Standalone asio, its implementation compiled once instead of in every file.
add_library(tavo_asio_impl STATIC ${PROJECT_SOURCE_DIR}/cmake/asio_impl.cpp)
target_link_libraries(tavo_asio_impl PUBLIC Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
add_library(tavo_asio INTERFACE)
target_link_libraries(tavo_asio INTERFACE tavo_asio_impl)

# msgpack-cxx without Boost (header only; its defines are global, above).
add_library(tavo_msgpack INTERFACE)
