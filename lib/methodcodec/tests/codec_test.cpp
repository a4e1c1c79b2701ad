#include "lib/methodcodec/codec.hpp"

#include <gtest/gtest.h>

using namespace tavo::methodcodec;

namespace {
Bytes enc(const MethodValue& v) {
  Bytes b;
  encode_method_value(b, v);
  return b;
}
}  // namespace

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
  ASSERT_EQ(f.size(), 16u);
  EXPECT_EQ(f[0], 6);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(f[i], 0);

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

  // Alignment counts from the start of the message, also inside a list.
  MethodValue nested(MethodList{MethodValue("ab"), MethodValue(std::vector<std::int32_t>{7}),
                                MethodValue(std::vector<double>{2.0})});
  auto b = enc(nested);
  // list tag, size, "ab" (tag,size,2 bytes)=6 bytes, int32 list tag at 6, size at 7, value at 8
  EXPECT_EQ(b[6], 9);
  EXPECT_EQ(b[8], 7);
  EXPECT_EQ(b[12], 11);  // float64 list tag, size at 13, padding to 16
  EXPECT_EQ(b.size(), 24u);
  auto d = decode_method_value(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d.value, nested);
}

TEST(MethodCodec, MethodCallLayout) {
  auto args = method_args_map({{"data", MethodValue(Bytes{0xaa, 0xbb})}});
  auto b = encode_method_call("vpn.baseUrl.set", args);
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
  auto nomsg = decode_envelope(encode_error_envelope("E2", std::nullopt, MethodValue()));
  ASSERT_TRUE(nomsg);
  EXPECT_FALSE(nomsg.value->error_message.has_value());
}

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
  EXPECT_FALSE(decode_envelope(Bytes{2, 0}));
}
