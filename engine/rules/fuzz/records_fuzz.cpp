// Feeds outside bytes to every decoder of the routing records; a decoded
// route configuration is compiled, matched and must survive a re-encode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/rules/catalog.hpp"
#include "engine/rules/compiled_rules.hpp"
#include "engine/rules/mesh_route.hpp"
#include "engine/rules/records.hpp"

using namespace corvel::rules;

// Each decoder gets the same bytes independently, so one input can run through several branches.
// The calls cast to void only have to return; a wrong round trip is turned into a crash by the
// aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  if (auto c = decode_route_config(in)) {
    auto rules = compile_rule_set(*c.value);
    (void)match_service_rules(*rules, "www.example.com");
    (void)cidr_rule_lookup(*rules, IpAddr::v4(10, 1, 2, 3));
    (void)direct_list_contains(*rules, "a.b");
    // Both layouts have to decode back to an equal value, which catches a field lost in only one
    // of them. The test for a failed decode comes first, so the value is read only when present.
    for (auto layout : {Layout::Array, Layout::Map}) {
      auto again = decode_route_config(encode_route_config(*c.value, layout));
      if (!again || !(*again.value == *c.value)) std::abort();
    }
  }
  if (auto cat = decode_stored_catalog(in)) {
    auto again = decode_stored_catalog(encode_catalog(*cat.value, Layout::Map));
    if (!again || !(*again.value == *cat.value)) std::abort();
    (void)catalog_etag_text(*cat.value);
    if (auto sel = decode_catalog(in)) (void)apply_catalog(*cat.value, *sel, 1);
  }
  if (auto s = decode_catalog_sections(in)) {
    Catalog c;
    (void)merge_catalog_sections(c, *s.value, "", "a.b.c.d.e.f.g");
  }
  (void)decode_seed(in);
  if (auto sel = decode_catalog(in)) (void)catalog_pdns_text(Catalog{}, *sel);
  (void)decode_optimize_node_select(in);
  (void)decode_resolve_response(in);
  return 0;
}
