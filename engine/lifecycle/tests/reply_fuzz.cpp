// Feeds outside bytes to the engine's reading of a route reply from the
// service: the body as sent (brotli) and as already decoded, read as the
// current protocol's catalogue sections and as a legacy route configuration.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/lifecycle/api_client.hpp"
#include "engine/rules/services.hpp"

namespace {

void read_reply(std::span<const std::uint8_t> body) {
  (void)corvel::rules::decode_route_reply(body, true);
  (void)corvel::rules::decode_route_reply(body, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  read_reply(in);
  std::string error;
  // The engine's own cap on a decoded route body is far larger; a small one
  // keeps each run quick and still crosses the cap check.
  if (auto decoded = corvel::api::brotli_decode(in, 1 << 20, &error)) read_reply(*decoded);
  return 0;
}
