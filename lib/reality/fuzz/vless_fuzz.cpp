#include <cstddef>
#include <cstdint>

#include "lib/reality/vless.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavo::reality;
  std::span<const std::uint8_t> in(data, size);
  auto r = parse_request(in);
  if (r.request) {
    std::vector<std::uint8_t> out;
    encode_request(out, r.request->user, r.request->command, r.request->target);
  }
  ResponseFilter f;
  for (std::size_t off = 0; off < size; off += 3) f.filter(in.subspan(off, std::min<std::size_t>(3, size - off)));
  return 0;
}
