// Feeds service answers and endpoint texts to the parsers that read them.
#include "core/transport/exchange.hpp"
#include "core/transport/probe.hpp"
#include "core/transport/targets.hpp"
#include "core/transport/url.hpp"

#include <cstddef>
#include <cstdint>

using namespace tavo::transport;

// Results are dropped: libFuzzer judges an input by whether the process crashes or hangs, so the
// parsers need only return.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, data + size);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)split_envelope(in);
  (void)parse_endpoints(0, in);
  (void)parse_endpoints(1, in);
  (void)decode_body({{"content-encoding", "br"}}, std::make_shared<Bytes>(in), 1 << 20);
  if (auto u = parse_url(text)) {
    (void)format_url(*u);
    // The base is fixed so that the input acts as the reference; only text that parse_url accepts
    // gets this far.
    auto base = parse_absolute_url("https://api.example.com/a/b?c");
    if (base) (void)resolve_url(*base, text);
  }
  (void)parse_query(text);
  (void)parse_base_url(text);
  (void)mask_host(text);
  (void)parse_probe_endpoint(text);
  // read_response_head erases the head it finds, so it gets a copy of its own.
  Bytes buf = in;
  (void)read_response_head(buf);
  (void)check_204_response(text);
  HttpRequest cur;
  cur.path = "/x";
  (void)redirect_request(cur, 302, {{"location", std::string(text)}}, {"h.example", "h.example", 443, false});
  return 0;
}
