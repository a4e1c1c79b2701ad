/*
 * Decodes arbitrary bytes as a value, a method call and an envelope, and traps when a decoded
 * value, once encoded again, fails to decode.
 */
#include "lib/methodcodec/codec.hpp"

#include <cstddef>
#include <cstdint>

using namespace tavo::methodcodec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto v = decode_method_value(in);
  if (v) {
    Bytes again;
    encode_method_value(again, *v.value);
    auto w = decode_method_value(again);
    if (!w) __builtin_trap();
  }
  (void)decode_method_call(in);
  (void)decode_envelope(in);
  return 0;
}
