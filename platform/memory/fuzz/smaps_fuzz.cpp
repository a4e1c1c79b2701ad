// Any text in place of /proc/self/smaps_rollup parses to a reading or to none.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/memory/footprint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = tavo::platform::parse_smaps_rollup(std::string_view(reinterpret_cast<const char*>(data), size));
    if (r && r->footprint == 0 && r->internal > 0) return 0;
    return 0;
}
