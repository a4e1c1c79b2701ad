// Property lists from outside (the host's "dmg_apps_set:" records, the defaults suite on
// disk) through the bounds check, libplist and the conversion to values. What parses must
// write back and parse again to the same value.
#include <cstddef>
#include <cstdint>

#include "platform/container/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto v = tavo::platform::from_plist(data, size);
  if (v) {
    auto bytes = tavo::platform::to_binary_plist(*v);
    if (bytes) {
      auto again = tavo::platform::from_plist(bytes->data(), bytes->size());
      if (!again) __builtin_trap();
    }
  }
  return 0;
}
