/*
 * Decodes arbitrary bytes and traps when a value that decoded once no longer decodes after a pass
 * through encode_value.
 */
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/control/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = tavo::platform::control::decode_value(std::span(data, size));
  if (v) {
    auto again = tavo::platform::control::decode_value(tavo::platform::control::encode_value(*v));
    if (!again) __builtin_trap();
  }
  return 0;
}
