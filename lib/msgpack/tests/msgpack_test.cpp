/*
 * Pins the exact bytes that Writer produces and the values, offsets and failure texts that Reader
 * and read_record give back. Most tests walk a table of spaced hex strings: hex() turns each into
 * a vector, a Reader borrows it, and the outcome is compared with the row. The record tests go
 * through read_pair, which decodes one Pair by field index. Because a Reader only borrows, its
 * bytes must stay alive during the reads.
 */
#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "lib/msgpack/msgpack.hpp"

using namespace tavo::msgpack;

namespace {

// Takes two characters at a time and skips spaces between pairs, so "cd 01" gives 0xcd and 0x01.
// The i + 1 bound drops a lone last digit, and text such as "zz" makes std::stoi throw.
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Rows sit at the edges where the form changes: 127 still fits in the marker byte, while 128 needs
// cc and one more byte. Negative values are two's complement, so -33 becomes d0 and 256 - 33 =
// 0xdf.
TEST(Writer, UsesTheShortestForms) {
  struct Case {
    std::function<void(Writer&)> write;
    std::string expected;
  } cases[] = {
      {[](Writer& w) { w.uint(0); }, "00"},
      {[](Writer& w) { w.uint(127); }, "7f"},
      {[](Writer& w) { w.uint(128); }, "cc 80"},
      {[](Writer& w) { w.uint(255); }, "cc ff"},
      {[](Writer& w) { w.uint(256); }, "cd 01 00"},
      {[](Writer& w) { w.uint(65536); }, "ce 00 01 00 00"},
      {[](Writer& w) { w.uint(1ull << 32); }, "cf 00 00 00 01 00 00 00 00"},
      {[](Writer& w) { w.sint(5); }, "05"},
      {[](Writer& w) { w.sint(-1); }, "ff"},
      {[](Writer& w) { w.sint(-33); }, "d0 df"},
      {[](Writer& w) { w.sint(-129); }, "d1 ff 7f"},
      {[](Writer& w) { w.str(""); }, "a0"},
      {[](Writer& w) { w.str(std::string(31, 'x')); }, "bf" + std::string(31 * 3, ' ')},
      {[](Writer& w) { w.array_header(15); }, "9f"},
      {[](Writer& w) { w.array_header(16); }, "dc 00 10"},
      {[](Writer& w) { w.map_header(3); }, "83"},
      {[](Writer& w) { w.nil(); }, "c0"},
  };
  for (auto& c : cases) {
    Writer w;
    c.write(w);
    // hex() would reduce this row to its marker, as the padding is only spaces. It is checked by
    // size instead: one marker byte holding the length plus 31 bytes of text is 32.
    if (c.expected.rfind("bf", 0) == 0) {
      EXPECT_EQ(w.bytes().size(), 32u);
      EXPECT_EQ(w.bytes()[0], 0xbf);
      continue;
    }
    EXPECT_EQ(w.bytes(), hex(c.expected)) << c.expected;
  }
  Writer w;
  w.str(std::string(32, 'y'));
  EXPECT_EQ(w.bytes()[0], 0xd9);
  EXPECT_EQ(w.bytes()[1], 32);
}

TEST(Writer, LengthHeadersTakeTheShortestForm) {
  // The header bytes written before a payload of the given length.
  struct Case {
    std::function<void(Writer&)> write;
    std::string header;
  };
  // Backing for the payload rows: b and s return views of its first n bytes, so n must stay within
  // 70000.
  const std::vector<std::uint8_t> bytes(70000, 0);
  const auto b = [&](std::size_t n) { return std::span<const std::uint8_t>(bytes.data(), n); };
  const auto s = [&](std::size_t n) { return std::string_view(reinterpret_cast<const char*>(bytes.data()), n); };
  const Case cases[] = {
      {[&](Writer& w) { w.bin(b(0)); }, "c4 00"},
      {[&](Writer& w) { w.bin(b(255)); }, "c4 ff"},
      {[&](Writer& w) { w.bin(b(256)); }, "c5 01 00"},
      {[&](Writer& w) { w.bin(b(65536)); }, "c6 00 01 00 00"},
      {[&](Writer& w) { w.str(s(255)); }, "d9 ff"},
      {[&](Writer& w) { w.str(s(65535)); }, "da ff ff"},
      {[&](Writer& w) { w.str(s(65536)); }, "db 00 01 00 00"},
      {[](Writer& w) { w.array_header(65535); }, "dc ff ff"},
      {[](Writer& w) { w.array_header(65536); }, "dd 00 01 00 00"},
      {[](Writer& w) { w.map_header(15); }, "8f"},
      {[](Writer& w) { w.map_header(16); }, "de 00 10"},
      {[](Writer& w) { w.map_header(65536); }, "df 00 01 00 00"},
      {[](Writer& w) { w.uint(65535); }, "cd ff ff"},
      {[](Writer& w) { w.uint(0xffffffffull); }, "ce ff ff ff ff"},
      {[](Writer& w) { w.uint(UINT64_MAX); }, "cf ff ff ff ff ff ff ff ff"},
  };
  for (const auto& c : cases) {
    Writer w;
    c.write(w);
    const auto want = hex(c.header);
    // Stops the test before the iterator range below could run past the output. Only leading bytes
    // are compared because bin and str also append their payload.
    ASSERT_GE(w.bytes().size(), want.size()) << c.header;
    EXPECT_EQ(std::vector<std::uint8_t>(w.bytes().begin(), w.bytes().begin() + want.size()), want) << c.header;
  }
}

TEST(Reader, IntegersAcceptAnyFormThatFitsTheField) {
  // 443 as uint64 reads into a 16-bit field; 65536 does not.
  auto a_bytes = hex("cf 00 00 00 00 00 00 01 bb");
  Reader a(a_bytes);
  EXPECT_EQ(*a.read_uint("u16", 65535), 443u);
  EXPECT_TRUE(a.at_end());
  auto b_bytes = hex("ce 00 01 00 00");
  Reader b(b_bytes);
  auto r = b.read_uint("u16", 65535);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(b.offset(), 0u);  // a failed read consumes nothing
  auto c_bytes = hex("d0 05");
  Reader c(c_bytes);       // a non-negative signed form is fine for an unsigned field
  EXPECT_EQ(*c.read_uint("u8", 255), 5u);
  auto d_bytes = hex("ff");
  Reader d(d_bytes);
  EXPECT_EQ(d.read_uint("u8", 255).error().message, "invalid value: integer `-1`, expected u8");
  auto e_bytes = hex("a1 61");
  Reader e(e_bytes);
  EXPECT_EQ(e.read_uint("u8", 255).error().message, "invalid type: string \"a\", expected u8");
}

TEST(Reader, DescribesValuesForTypeErrors) {
  struct {
    const char* bytes;
    const char* text;
  } cases[] = {{"c0", "unit value"},        {"c3", "boolean `true`"}, {"05", "integer `5`"},
               {"e0", "integer `-32`"},     {"a2 68 69", "string \"hi\""}, {"c4 01 00", "byte array"},
               {"90", "sequence"},          {"80", "map"},            {"cb 3f f8 00 00 00 00 00 00", "floating point `1.5`"},
               {"cb 3f f0 00 00 00 00 00 00", "floating point `1.0`"}};
  for (auto& c : cases) {
    auto r_bytes = hex(c.bytes);
  Reader r(r_bytes);
    EXPECT_EQ(r.describe_next(), c.text) << c.bytes;
  }
}

// The outcome depends on content and method: 68 69 in a bin reads as text, ff fe fails as UTF-8,
// and read_str_only refuses even the valid bytes because their marker is bin.
TEST(Reader, TextsComeFromStrOrUtf8Bin) {
  auto a_bytes = hex("c4 02 68 69");
  Reader a(a_bytes);
  EXPECT_EQ(*a.read_text(), "hi");
  auto b_bytes = hex("c4 02 ff fe");
  Reader b(b_bytes);
  EXPECT_FALSE(b.read_text());
  auto c_bytes = hex("c4 02 68 69");
  Reader c(c_bytes);
  EXPECT_FALSE(c.read_str_only());
}

TEST(Reader, NeverReadsPastTheEnd) {
  // The inputs are cut at different places: d9 lacks its length byte, d9 05 61 promises five bytes
  // and has one, 92 01 lacks its second element, and 81 a1 61 has a key without a value.
  for (auto bytes : {"d9", "d9 05 61", "cd 01", "dc 00", "c4 05 00", "cb 00 00", "92 01", "81 a1 61"}) {
    auto r_bytes = hex(bytes);
  Reader r(r_bytes);
    EXPECT_FALSE(r.skip()) << bytes;
  }
  // A forged huge count fails on the missing elements rather than allocating.
  auto r_bytes = hex("dd ff ff ff ff 01");
  Reader r(r_bytes);
  EXPECT_FALSE(r.skip());
}

TEST(Reader, NestingBudgetAllows1023Levels) {
  // Wraps an integer in one-element arrays. After 1023 of them one unit of the budget is left and
  // the integer takes none; a 1024th array finds just that unit and is refused.
  auto nested = [](int depth) {
    std::vector<std::uint8_t> v(depth, 0x91);
    v.push_back(0x00);
    return v;
  };
  auto ok_bytes = nested(1023);
  Reader a(ok_bytes);
  EXPECT_TRUE(a.skip());
  auto deep = nested(1024);
  Reader b(deep);
  auto s = b.skip();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "depth limit exceeded");
}

TEST(Reader, FailuresSayWhetherTheDataIsMalformed) {
  // The last row also ends early, yet reports too_deep, since the 1024th array header is refused
  // before its missing element is looked for.
  struct {
    std::vector<std::uint8_t> bytes;
    Fault fault;
  } cases[] = {
      {hex(""), Fault::truncated},
      {hex("92 01"), Fault::truncated},
      {hex("c7 02 01 00"), Fault::truncated},
      {hex("91 c1"), Fault::reserved_marker},
      {hex("81 a1 61 c1"), Fault::reserved_marker},
      {std::vector<std::uint8_t>(1024, 0x91), Fault::too_deep},
  };
  for (auto& c : cases) {
    Reader r(c.bytes);
    auto s = r.skip();
    ASSERT_FALSE(s) << c.bytes.size();
    EXPECT_EQ(s.error().fault, c.fault) << s.error().message;
  }
  auto text = hex("a1 61");
  Reader t(text);
  EXPECT_EQ(t.read_uint("u8").error().fault, Fault::value);
  // Skipping a scalar or a container consumes exactly that value.
  for (auto [bytes, size] : {std::pair{"05 06", 1u}, {"d4 01 02 03", 3u}, {"cb 00 00 00 00 00 00 00 00 c0", 9u},
                             {"92 a1 61 80 c0", 4u}}) {
    // Each row has one byte beyond the value, which must stay unread. For 92 a1 61 80 the size is
    // 1 for the array header, 2 for the string and 1 for the empty map.
    auto b = hex(bytes);
    Reader r(b);
    ASSERT_TRUE(r.skip()) << bytes;
    EXPECT_EQ(r.offset(), size) << bytes;
  }
}

// The initial values show through for absent optional fields, so a missing note comes back as
// "default".
struct Pair {
  std::string name;
  std::uint64_t port = 0;
  std::string note = "default";
};

// The order fixes the index passed to the callback in read_pair, the integer map keys and the
// array positions. Reordering needs the same change in read_pair.
const FieldSpec kPairFields[] = {{"name", true}, {"port", true}, {"note", false}};
// Refers to kPairFields through a span, so that array must live as long as the spec. With no count
// in the last argument, an array that is too long gets the "invalid length" text.
const RecordSpec kPairSpec{"struct Pair with 3 elements", kPairFields, true, true, std::nullopt};

Result<Pair> read_pair(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  Pair p;
  auto s = read_record(r, kPairSpec, [&](std::size_t i, Reader& rr) -> Status {
    if (i == 0) {
      auto v = rr.read_text();
      if (!v) return v.error();
      // Copies the view into the Pair's own string, so the result outlives a temporary buffer such
      // as hex(c.bytes).
      p.name = *v;
    } else if (i == 1) {
      auto v = rr.read_uint("u16", 65535);
      if (!v) return v.error();
      p.port = *v;
    } else {
      auto v = rr.read_text();
      if (!v) return v.error();
      p.note = *v;
    }
    return ok();
  });
  if (!s) return s.error();
  return p;
}

// In the second row the key 01 means index 1, so 05 lands in port. With two required fields out of
// three, arrays of two or three elements decode, while one and four fail.
TEST(Record, MapAndArrayFormsAndTheirErrors) {
  struct {
    const char* bytes;
    const char* error;  // empty: decodes
    const char* name;
    std::uint64_t port;
    const char* note;
  } cases[] = {
      // map: keys in any order, unknown keys skipped with their value, integer keys accepted
      {"82 a4 70 6f 72 74 cd 01 bb a4 6e 61 6d 65 a1 78", "", "x", 443, "default"},
      {"83 a5 65 78 74 72 61 92 01 02 a4 6e 61 6d 65 a1 78 01 05", "", "x", 5, "default"},
      {"82 a4 6e 61 6d 65 a1 78 a4 6e 61 6d 65 a1 79", "duplicate field `name`", "", 0, ""},
      {"81 a4 6e 61 6d 65 a1 78", "missing field `port`", "", 0, ""},
      {"81 a4 70 6f 72 74 01", "missing field `name`", "", 0, ""},
      // array: declaration order, optional trailing fields may be cut off
      {"92 a1 78 07", "", "x", 7, "default"},
      {"93 a1 78 07 a1 6e", "", "x", 7, "n"},
      {"91 a1 78", "invalid length 1, expected struct Pair with 3 elements", "", 0, ""},
      {"94 a1 78 07 a1 6e c0", "invalid length 4, expected fewer elements in array", "", 0, ""},
      {"05", "invalid type: integer `5`, expected struct Pair with 3 elements", "", 0, ""},
      {"92 07 a1 78", "invalid type: integer `7`, expected a string", "", 0, ""},
  };
  for (auto& c : cases) {
    auto r = read_pair(hex(c.bytes));
    // An empty error text marks a row that must decode; in failing rows name, port and note are
    // not compared.
    if (*c.error) {
      ASSERT_FALSE(r) << c.bytes;
      EXPECT_EQ(r.error().message, c.error) << c.bytes;
    } else {
      // The streamed text is evaluated only when the assertion fails, which matters because
      // error() on a success throws from std::get.
      ASSERT_TRUE(r) << c.bytes << ": " << r.error().message;
      EXPECT_EQ(r->name, c.name);
      EXPECT_EQ(r->port, c.port);
      EXPECT_EQ(r->note, c.note);
    }
  }
}

// Keys go out in reverse declaration order, the 40-byte note is too long for a length inside the
// marker, and 65535 is the largest port read_pair accepts.
TEST(Record, RoundTripThroughTheWriter) {
  Writer w;
  w.map_header(3);
  w.str("note");
  w.str(std::string(40, 'n'));
  w.str("port");
  w.uint(65535);
  w.str("name");
  w.str("node-1");
  auto r = read_pair(w.bytes());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "node-1");
  EXPECT_EQ(r->port, 65535u);
  EXPECT_EQ(r->note, std::string(40, 'n'));
}

TEST(Errors, VariantAndLengthTexts) {
  std::string_view two[] = {"V4", "V6"};
  EXPECT_EQ(unknown_variant("V5", two).message, "unknown variant `V5`, expected `V4` or `V6`");
  std::string_view three[] = {"https", "vless", "no_dns"};
  EXPECT_EQ(unknown_variant("x", three).message, "unknown variant `x`, expected one of `https`, `vless`, `no_dns`");
  EXPECT_EQ(incorrect_length(6).message, "array had incorrect length, expected 6");
}

}  // namespace
