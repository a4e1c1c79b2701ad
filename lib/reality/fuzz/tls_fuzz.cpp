// Server bytes into the TLS client after its ClientHello, and the same bytes
// into the node's ClientHello reader.
#include <cstddef>
#include <cstdint>

#include "lib/reality/client_hello.hpp"
#include "lib/reality/reality.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavo::reality;
  std::span<const std::uint8_t> in(data, size);
  ClientHelloInfo info;
  std::size_t n = 0;
  parse_client_hello_record(in, info, n);

  TlsClientConfig cfg;
  cfg.server_name = "fuzz.example";
  cfg.verify_chain = [](const auto& chain) { return !chain.empty(); };
  TlsClient tls(cfg);
  tls.start();
  tls.take_output();
  // feed in uneven pieces to exercise reassembly
  std::size_t step = size % 7 + 1;
  for (std::size_t off = 0; off < size && !tls.failed(); off += step) tls.feed(in.subspan(off, std::min(step, size - off)));
  std::uint8_t buf[256];
  tls.read_app(buf);
  return 0;
}
