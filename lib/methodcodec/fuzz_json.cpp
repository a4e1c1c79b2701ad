// Method values read from JSON (what the host's method replies and scripted cores hand
// over): any text that parses as JSON gives a value or none, never a crash or a recursion
// past the binary codec's nesting bound. A value it gives is written in the binary codec
// and must read back, and its JSON must give a value again.
#include <cstddef>
#include <cstdint>

#include "lib/methodcodec/codec.hpp"
#include "lib/methodcodec/json.hpp"

using namespace tavo::methodcodec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto j = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return 0;
  auto v = from_json(j);
  if (!v) return 0;
  Bytes bytes;
  encode_method_value(bytes, *v);
  if (!decode_method_value(bytes)) __builtin_trap();
  if (!from_json(to_json(*v))) __builtin_trap();
  return 0;
}
