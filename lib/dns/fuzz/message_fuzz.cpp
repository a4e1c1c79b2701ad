// Parses arbitrary bytes as a DNS message; whatever parses must encode, and the
// encoding must parse back to the same message.
#include <cstdint>
#include <cstdlib>

#include "lib/dns/message.hpp"
#include "lib/dns/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = tavo::dns::parse({data, size});
  if (!m) return 0;
  (void)tavo::dns::message_text(*m);
  auto bytes = tavo::dns::encode(*m);
  if (!bytes) return 0;  // e.g. a name list that grows past 65535 bytes without compression
  auto again = tavo::dns::parse(*bytes);
  if (!again || !(*again == *m)) std::abort();
  return 0;
}
