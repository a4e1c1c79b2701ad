// The compiled part of asio (built with ASIO_SEPARATE_COMPILATION), shared by every target.
#include <asio/impl/src.hpp>
#include <asio/ssl/impl/src.hpp>
