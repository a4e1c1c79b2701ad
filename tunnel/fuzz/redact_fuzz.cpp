// The redaction chain over any bytes: every log line passes it, engine lines twice.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tunnel/provider/redact.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string once = tavo::tunnel::redact::redactForLog(text);
  (void)tavo::tunnel::redact::redactForLog(once);
  return 0;
}
