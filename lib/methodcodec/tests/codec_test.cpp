/*
 * Pins the byte layout of the binary codec and checks the decoder, reply reader, printer and JSON
 * conversion against it. Layouts are spelled out as literal bytes, so an encoder and a decoder
 * that drifted together would still fail here, where a bare round trip would pass. The enc helper
 * starts every value in an empty buffer, which puts its tag at offset 0 and lets the expected
 * padding be counted from there.
 */
#include "lib/methodcodec/codec.hpp"
#include "lib/methodcodec/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace tavo::methodcodec;

namespace {
Bytes enc(const MethodValue& v) {
  Bytes b;
  encode_method_value(b, v);
  return b;
}
}  // namespace

// The cases sit on both sides of the 32-bit limits. Payloads are little-endian two's complement:
// 2147483648 no longer fits tag 3, so it takes tag 4 and the eight bytes 0, 0, 0, 0x80, 0, 0, 0,
// 0.
TEST(MethodCodec, IntegersPickTheNarrowestWidth) {
  struct Case {
    std::int64_t v;
    Bytes want;
  } cases[] = {
      {0, {3, 0, 0, 0, 0}},
      {2147483647, {3, 0xff, 0xff, 0xff, 0x7f}},
      {-2147483648LL, {3, 0, 0, 0, 0x80}},
      {2147483648LL, {4, 0, 0, 0, 0x80, 0, 0, 0, 0}},
      {-2147483649LL, {4, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(enc(MethodValue(c.v)), c.want) << c.v;
    auto d = decode_method_value(c.want);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d.value->as_int(), c.v);
  }
}

TEST(MethodCodec, SizesAndAlignment) {
  // A float right after its tag at position 0 is padded to offset 8.
  auto f = enc(MethodValue(1.5));
  // One tag byte, seven bytes of padding and eight of payload make 16.
  ASSERT_EQ(f.size(), 16u);
  EXPECT_EQ(f[0], 6);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(f[i], 0);

  // Sizes up to 253 are a single byte. From 254 on, the byte 254 announces a 16-bit size and 255 a
  // 32-bit one, both little-endian, so 65536 becomes 255, 0, 0, 1, 0.
  struct Case {
    std::size_t len;
    Bytes prefix;
  } cases[] = {
      {253, {7, 253}},
      {254, {7, 254, 254, 0}},
      {65535, {7, 254, 0xff, 0xff}},
      {65536, {7, 255, 0, 0, 1, 0}},
  };
  for (auto& c : cases) {
    auto b = enc(MethodValue(std::string(c.len, 'a')));
    EXPECT_EQ(Bytes(b.begin(), b.begin() + c.prefix.size()), c.prefix) << c.len;
    EXPECT_EQ(b.size(), c.prefix.size() + c.len);
    auto d = decode_method_value(b);
    ASSERT_TRUE(d);
    EXPECT_EQ(d.value->as_string()->size(), c.len);
  }

  // The largest size takes five bytes; a larger count cannot be written and nothing is.
  struct Size {
    std::uint64_t count;
    Bytes out;
  } sizes[] = {
      {0xFFFFFFFFu, {255, 0xff, 0xff, 0xff, 0xff}},
      {0x100000000u, {}},
      {UINT64_MAX, {}},
  };
  for (auto& c : sizes) {
    // The leading 9 stands for bytes already in the buffer: a size must be appended after it, and
    // a refused count must leave it alone.
    Bytes out{9};
    encode_method_size(out, c.count);
    Bytes want{9};
    want.insert(want.end(), c.out.begin(), c.out.end());
    EXPECT_EQ(out, want) << c.count;
  }

  // Alignment counts from the start of the message, also inside a list.
  MethodValue nested(MethodList{MethodValue("ab"), MethodValue(std::vector<std::int32_t>{7}),
                                MethodValue(std::vector<double>{2.0})});
  auto b = enc(nested);
  // list tag, size, "ab" (tag,size,2 bytes)=6 bytes, int32 list tag at 6, size at 7, value at 8
  EXPECT_EQ(b[6], 9);
  EXPECT_EQ(b[8], 7);
  EXPECT_EQ(b[12], 11);  // float64 list tag, size at 13, padding to 16
  // The float64 list has its tag at 12 and its size at 13, then two bytes of padding, and the
  // payload fills 16 to 23.
  EXPECT_EQ(b.size(), 24u);
  auto d = decode_method_value(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d.value, nested);
}

TEST(MethodCodec, MethodCallLayout) {
  auto args = method_args_map({{"data", MethodValue(Bytes{0xaa, 0xbb})}});
  auto b = encode_method_call("vpn.baseUrl.set", args);
  // The name is 15 bytes long. The map that follows has tag 13 and one pair, whose value is tag 8
  // with a length of 2.
  Bytes want{7, 15};
  std::string name = "vpn.baseUrl.set";
  want.insert(want.end(), name.begin(), name.end());
  Bytes rest{13, 1, 7, 4, 'd', 'a', 't', 'a', 8, 2, 0xaa, 0xbb};
  want.insert(want.end(), rest.begin(), rest.end());
  EXPECT_EQ(b, want);
  auto call = decode_method_call(b);
  ASSERT_TRUE(call);
  EXPECT_EQ(call.value->method, "vpn.baseUrl.set");
  EXPECT_EQ(*call.value->args.find("data")->as_bytes(), (Bytes{0xaa, 0xbb}));
}

TEST(MethodCodec, EnvelopesRoundTrip) {
  // The integer key 7 shows that map keys need not be text. The typed lists need padding that also
  // counts the envelope's status byte, so both directions must agree on that origin.
  MethodValue all(MethodMap{
      {MethodValue("n"), MethodValue()},
      {MethodValue("t"), MethodValue(true)},
      {MethodValue("f32"), MethodValue(std::vector<float>{1.25f, -2.f})},
      {MethodValue("i64"), MethodValue(std::vector<std::int64_t>{1, -1})},
      {MethodValue(7), MethodValue(MethodList{MethodValue(false)})},
  });
  auto ok = decode_envelope(encode_success_envelope(all));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok.value->success);
  EXPECT_EQ(ok.value->result, all);

  auto err = decode_envelope(encode_error_envelope("E1", "boom", MethodValue(3)));
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.value->success);
  EXPECT_EQ(err.value->error_code, "E1");
  EXPECT_EQ(err.value->error_message, "boom");
  // A message that is not given must come back as no message, not as an empty one.
  auto nomsg = decode_envelope(encode_error_envelope("E2", std::nullopt, MethodValue()));
  ASSERT_TRUE(nomsg);
  EXPECT_FALSE(nomsg.value->error_message.has_value());
}

// The two cases with size marker 255 claim huge counts over almost no data. The int32 list claims
// 0x3FFFFFFF items, or 4294967292 bytes, with two bytes present, and must fail as truncated.
TEST(MethodCodec, MalformedInputIsRejected) {
  struct Case {
    Bytes in;
    DecodeError err;
  } cases[] = {
      {{}, DecodeError::truncated},
      {{7, 5, 'a'}, DecodeError::truncated},
      {{99}, DecodeError::unknown_tag},
      {{0, 0}, DecodeError::trailing_bytes},
      {{12, 255, 0xff, 0xff, 0xff, 0xff}, DecodeError::truncated},
      {{9, 255, 0xff, 0xff, 0xff, 0x3f, 0, 0}, DecodeError::truncated},
      {{6, 0, 0}, DecodeError::truncated},
  };
  for (auto& c : cases) {
    auto d = decode_method_value(c.in);
    EXPECT_FALSE(d);
    EXPECT_EQ(d.error, c.err);
    EXPECT_FALSE(to_text(d.error).empty());
  }
  // Each pair 12, 1 opens a list of one element, so this is 2000 nested lists around a null.
  Bytes nest;
  for (int i = 0; i < 2000; ++i) {
    nest.push_back(12);
    nest.push_back(1);
  }
  nest.push_back(0);
  auto d = decode_method_value(nest);
  EXPECT_FALSE(d);
  EXPECT_EQ(d.error, DecodeError::too_deep);
  EXPECT_FALSE(decode_method_call(Bytes{3, 1, 0, 0, 0, 0}));  // name is not a string
  // A first byte of 2 selects the error form, whose code would have to be a string, but a null
  // stands there.
  EXPECT_FALSE(decode_envelope(Bytes{2, 0}));
}

TEST(MethodCodec, LargeIntegersTextsAndDepth) {
  // The length is written as one byte, which holds for texts of up to 253 characters.
  auto text = [](std::string s) {
    Bytes b{5, static_cast<std::uint8_t>(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
  };
  // The sign decides the limit: 8000000000000000 is one above INT64_MAX and refused, while with a
  // minus it is exactly INT64_MIN. Seventeen digits overflow, and an empty text is no number.
  struct Case {
    Bytes in;
    std::optional<std::int64_t> value;
  } cases[] = {
      {text("ff"), 255},  {text("-10"), -16}, {text("FF"), 255}, {text("7fffffffffffffff"), INT64_MAX},
      {text("-8000000000000000"), INT64_MIN}, {text(""), std::nullopt}, {text("xyz"), std::nullopt},
      {text("10000000000000000"), std::nullopt}, {text("8000000000000000"), std::nullopt},
  };
  for (auto& c : cases) {
    auto d = decode_method_value(c.in);
    if (c.value) {
      ASSERT_TRUE(d);
      // A value of another kind compares as 0 instead of dereferencing null; no case expects 0, so
      // the check still fails.
      EXPECT_EQ(d.value->as_int() ? *d.value->as_int() : 0, *c.value);
    } else {
      EXPECT_FALSE(d);
      EXPECT_EQ(d.error, DecodeError::bad_text);
    }
  }
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
  EXPECT_EQ(decode_method_value(Bytes{7, 2, 0xc3, 0x28}).error, DecodeError::bad_text);
  EXPECT_EQ(decode_method_value(Bytes{15}).error, DecodeError::unknown_tag);
  // A list claiming a million items but holding three fails after the third.
  Bytes big{12, 255, 0x40, 0x42, 0x0f, 0x00, 0, 0, 0};
  // The size bytes 0x40, 0x42, 0x0f, 0x00 read little-endian as 0x000F4240, which is 1000000.
  EXPECT_EQ(decode_method_value(big).error, DecodeError::truncated);

  // Containers nest at most 512 deep.
  auto nested = [](int levels) {
    Bytes b;
    for (int i = 0; i < levels; ++i) {
      b.push_back(12);
      b.push_back(1);
    }
    // The innermost null is a scalar and takes no level, so the argument is the exact number of
    // containers.
    b.push_back(0);
    return b;
  };
  EXPECT_TRUE(decode_method_value(nested(512)));
  EXPECT_EQ(decode_method_value(nested(513)).error, DecodeError::too_deep);
}

TEST(MethodCodec, RepliesAreJudged) {
  // The status byte is at 0 and the float tag at 1, so six bytes of padding bring the payload to
  // offset 8.
  Bytes real_ok{0, 6, 0, 0, 0, 0, 0, 0};
  double half = 0.5;
  // The double is copied in the machine's own byte order, which matches the codec on a
  // little-endian host.
  const auto* hb = reinterpret_cast<const std::uint8_t*>(&half);
  real_ok.insert(real_ok.end(), hb, hb + 8);
  auto ok = read_reply_envelope(real_ok);
  EXPECT_EQ(ok.kind, ReplyKind::success);
  EXPECT_EQ(ok.value, MethodValue(0.5));
  Bytes cut(real_ok.begin(), real_ok.end() - 1);
  EXPECT_EQ(read_reply_envelope(cut).kind, ReplyKind::malformed);
  Bytes extra = real_ok;
  extra.push_back(9);
  EXPECT_EQ(read_reply_envelope(extra).kind, ReplyKind::success);
  EXPECT_EQ(read_reply_envelope(Bytes{}).kind, ReplyKind::malformed);

  auto denied = read_reply_envelope(encode_error_envelope("E", std::nullopt, MethodValue("permission denied")));
  EXPECT_EQ(denied.kind, ReplyKind::error);
  EXPECT_EQ(denied.code, "E");
  EXPECT_EQ(denied.detail, std::optional<std::string>("permission denied"));
  // Details that are not text leave the detail unset, but the reply remains an error rather than
  // malformed.
  auto numeric = read_reply_envelope(encode_error_envelope("E", "m", MethodValue(5)));
  EXPECT_EQ(numeric.kind, ReplyKind::error);
  EXPECT_FALSE(numeric.detail.has_value());
  // Every value here is well formed: the integer 7, then two nulls. The reply is malformed only
  // because its code is not a string.
  Bytes int_code{1, 3, 7, 0, 0, 0, 0, 0};
  EXPECT_EQ(read_reply_envelope(int_code).kind, ReplyKind::malformed);
  Bytes trailing = encode_error_envelope("E", "m", MethodValue());
  trailing.push_back(0);  // a null stack trace is allowed
  EXPECT_EQ(read_reply_envelope(trailing).kind, ReplyKind::error);
  trailing.push_back(0);  // anything after it is not
  EXPECT_EQ(read_reply_envelope(trailing).kind, ReplyKind::malformed);
  Bytes other_status = encode_error_envelope("E", "m", MethodValue());
  other_status[0] = 7;
  EXPECT_EQ(read_reply_envelope(other_status).kind, ReplyKind::error);
}

TEST(MethodCodec, PrintedForm) {
  MethodValue map(MethodMap{{MethodValue("a"), MethodValue(1)},
                            {MethodValue("b"), MethodValue(MethodList{MethodValue(true), MethodValue()})}});
  struct Case {
    MethodValue v;
    const char* text;
  } cases[] = {
      {map, "{a: 1, b: [true, null]}"},
      {MethodValue(Bytes{1, 2, 255}), "[1, 2, 255]"},
      {MethodValue(100.0), "100.0"},
      {MethodValue(1.0), "1.0"},
      {MethodValue(0.5), "0.5"},
      {MethodValue(1e16), "1e16"},
      {MethodValue(0.00001), "1e-5"},
      {MethodValue(0.000025), "2.5e-5"},
      {MethodValue(std::nan("")), "NaN"},
      {MethodValue(-INFINITY), "-inf"},
      {MethodValue(MethodList{}), "[]"},
      {MethodValue(MethodMap{}), "{}"},
      {MethodValue(std::vector<float>{0.1f}), "[0.1]"},
      {MethodValue(std::int64_t{-3}), "-3"},
  };
  for (auto& c : cases) EXPECT_EQ(format_method_value(c.v), c.text);
}

TEST(MethodCodec, JsonNestedDeeperThanTheCodecGivesNoValue) {
  auto nested = [](int levels, bool objects) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += objects ? "{\"a\":" : "[";
    text += "1";
    for (int i = 0; i < levels; ++i) text += objects ? "}" : "]";
    return nlohmann::json::parse(text);
  };
  for (bool objects : {false, true}) {
    SCOPED_TRACE(objects ? "objects" : "arrays");
    auto ok = from_json(nested(512, objects));
    ASSERT_TRUE(ok.has_value());
    // What the JSON reader accepts at the bound, the binary decoder takes back.
    EXPECT_TRUE(decode_method_value(enc(*ok)));
    // The 513th container is one past the bound, in arrays and objects alike, as both count toward
    // the same depth.
    EXPECT_FALSE(from_json(nested(513, objects)).has_value());
    // Far deeper input, as a hostile file would give it, is refused without recursing into it.
    EXPECT_FALSE(from_json(nested(100000, objects)).has_value());
  }
  auto flat = from_json(nlohmann::json::parse(R"({"k":[true,2,-3,1.5,"x",null]})"));
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(to_json(*flat).dump(), R"({"k":[true,2,-3,1.5,"x",null]})");
}
