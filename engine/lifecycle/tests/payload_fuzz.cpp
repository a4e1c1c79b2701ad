// Feeds arbitrary bytes to every decoder of the C interface's payloads.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/lifecycle/payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  (void)corvel::lifecycle::decode_api_route(in);
  (void)corvel::lifecycle::decode_header_map(in);
  (void)corvel::lifecycle::decode_direct_addrs(in);
  (void)corvel::lifecycle::decode_optimize(in);
  return 0;
}
