// Reads arbitrary bytes as a record, as a skipped value and as typed values: every path
// must stop at the end of the buffer and within the nesting budget.
#include <cstddef>
#include <cstdint>

#include "lib/msgpack/msgpack.hpp"

using namespace tavo::msgpack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  {
    Reader r(in);
    (void)r.skip();
  }
  {
    static const FieldSpec fields[] = {{"a", true}, {"b", false}, {"c", false}};
    RecordSpec spec{"struct Fuzz with 3 elements", fields, true, true, std::nullopt};
    Reader r(in);
    (void)read_record(r, spec, [](std::size_t i, Reader& rr) -> Status {
      switch (i) {
        case 0: {
          auto v = rr.read_text();
          if (!v) return v.error();
          return ok();
        }
        case 1: {
          auto v = rr.read_uint("u16", 65535);
          if (!v) return v.error();
          return ok();
        }
        default: {
          auto n = rr.enter_array("a list");
          if (!n) return n.error();
          for (std::uint32_t k = 0; k < *n; ++k) {
            if (auto s = rr.skip(); !s) return s;
          }
          rr.leave();
          return ok();
        }
      }
    });
  }
  {
    Reader r(in);
    (void)r.describe_next();
    (void)r.read_f64();
  }
  return 0;
}
