// The service's reply records as they come out of the envelope: the first byte picks the
// reader, the rest is the record's bytes. Whatever a reader takes is normalised as the domain
// would take it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/api/records.hpp"

using namespace tavo::api;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 9) {
    case 0:
      if (auto r = decode_node_regions(in); r.ok()) (void)normalize_region_list(r.value->regions);
      break;
    case 1:
      if (auto r = decode_region_wire(in); r.ok()) (void)normalize_region(*r.value);
      break;
    case 2:
      if (auto r = read_vpn_info_wire(in); r.ok()) (void)clean_text_list(r.value->node);
      break;
    case 3:
      if (auto r = read_support_list_wire(in); r.ok())
        for (const auto& a : r.value->app) (void)normalize_app_entry(a);
      break;
    case 4:
      if (auto r = read_app_wire(in); r.ok()) (void)normalize_app_entry(*r.value);
      break;
    case 5:
      if (auto r = read_app_prefs_wire(in); r.ok()) (void)learn_mode_of(r.value->app_learn_mode);
      break;
    case 6: (void)read_block_list_response(in); break;
    case 7: (void)read_ack(in); break;
    default: (void)non_blank_text(in); break;
  }
  return 0;
}
