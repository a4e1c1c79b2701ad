// Feeds outside bytes to the VLESS header codec: the request a node parses and
// the response header the client strips from the node's stream. The response
// is read whole and again in pieces whose sizes the input picks; the payload
// that passes and the outcome must not depend on how the stream was split.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/reality/vless.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavo::reality;
  std::span<const std::uint8_t> in(data, size);
  auto r = parse_request(in);
  if (r.request) {
    std::vector<std::uint8_t> out;
    encode_request(out, r.request->user, r.request->command, r.request->target);
  }

  ResponseFilter whole;
  const auto passed = whole.filter(in);
  const std::vector<std::uint8_t> expected(passed.begin(), passed.end());

  ResponseFilter split;
  std::vector<std::uint8_t> got;
  std::size_t off = 0;
  for (std::size_t i = 0; off < size; ++i) {
    const std::size_t piece = std::min<std::size_t>(1 + data[i % size] % 7, size - off);
    const auto part = split.filter(in.subspan(off, piece));
    got.insert(got.end(), part.begin(), part.end());
    off += piece;
  }
  if (got != expected || split.error() != whole.error() || split.header_done() != whole.header_done()) std::abort();
  return 0;
}
