/*
 * Checks the Base64 and hex codecs against tables of inputs and expected results, and runs a
 * Base64 round trip over pseudo-random bytes. The tables compare whole results, so for a Base64
 * error the kind, the symbol and the offset must all match. The expectations are non-fatal, so one
 * failing row does not hide the rows after it.
 */
#include <gtest/gtest.h>

#include <random>

#include "lib/encoding/base64.hpp"
#include "lib/encoding/hex.hpp"

namespace tavo::encoding {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = Base64Error::Kind;
using A = Base64Alphabet;
using P = Base64Padding;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct DecodeCase {
  const char* text;
  Base64Rules rules;
  std::variant<Bytes, Base64Error> want;
};

// Runs one table through several rule sets, because the same text may be right under one and wrong
// under another: "Zh" gives "f" with std_opt and InvalidLastSymbol with url_none_canon.
TEST(Base64, DecodeTable) {
  const Base64Rules std_opt{A::Standard, P::Optional, false};
  const Base64Rules url_none_canon{A::UrlSafe, P::None, true};
  const Base64Rules url_opt_canon{A::UrlSafe, P::Optional, true};
  const Base64Rules either{A::Either, P::Optional, false};
  const Base64Rules required{A::Standard, P::Required, false};
  // Worked row: "-_8" is 62, 63, 60, or 111110 111111 111100 in bits. Sixteen of them make fb ff
  // and the last two are zero, so it passes even as canonical. In "Zm9" the "9" is 61, 111101,
  // whose low bits 01 are left set.
  const DecodeCase cases[] = {
      // RFC 4648 test vectors, padded and not.
      {"", std_opt, Bytes{}},
      {"Zg==", std_opt, bytes("f")},
      {"Zm8=", std_opt, bytes("fo")},
      {"Zm9v", std_opt, bytes("foo")},
      {"Zm9vYg==", std_opt, bytes("foob")},
      {"Zm9vYmE", std_opt, bytes("fooba")},
      {"Zm9vYmFy", std_opt, bytes("foobar")},
      {"Zm9vYmFy", required, bytes("foobar")},
      {"Zm9vYg==", required, bytes("foob")},
      // The alphabets.
      {"-_8", url_none_canon, Bytes{0xfb, 0xff}},
      {"+/8", std_opt, Bytes{0xfb, 0xff}},
      {"+/8", url_none_canon, Base64Error{Kind::InvalidSymbol, '+', 0}},
      {"-_8", std_opt, Base64Error{Kind::InvalidSymbol, '-', 0}},
      {"-/8", either, Bytes{0xfb, 0xff}},
      {"+_8=", either, Bytes{0xfb, 0xff}},
      // What "=" may be.
      {"Zg==", url_none_canon, Base64Error{Kind::InvalidSymbol, '=', 2}},
      {"Zg", url_none_canon, bytes("f")},
      {"Zg=====", std_opt, bytes("f")},
      {"Zg", required, Base64Error{Kind::InvalidLength}},
      {"Zg=A", required, Base64Error{Kind::InvalidSymbol, '=', 2}},
      {"Z===", required, Base64Error{Kind::InvalidSymbol, '=', 1}},
      {"Zg==Zm9v", required, Base64Error{Kind::InvalidSymbol, '=', 2}},
      {"Zg=x", std_opt, Base64Error{Kind::InvalidSymbol, '=', 2}},
      {"Zg=x!", {A::Standard, P::EndsText, false}, bytes("f")},
      {"Zm9vY=Zm9v", {A::Standard, P::EndsText, false}, Base64Error{Kind::InvalidLength}},
      // A lone symbol after the last group; bits left set by the last symbol.
      {"Zm9vY", std_opt, Base64Error{Kind::InvalidLength}},
      {"Zm9vY", url_none_canon, Base64Error{Kind::InvalidLength}},
      {"Zh", std_opt, bytes("f")},
      {"Zh", url_none_canon, Base64Error{Kind::InvalidLastSymbol, 'h', 1}},
      {"Zh==", url_opt_canon, Base64Error{Kind::InvalidLastSymbol, 'h', 1}},
      {"Zm8", url_opt_canon, bytes("fo")},
      {"Zm9", url_opt_canon, Base64Error{Kind::InvalidLastSymbol, '9', 2}},
      {"Zm-", url_opt_canon, Base64Error{Kind::InvalidLastSymbol, '-', 2}},
      // The first bad symbol is reported before the length.
      {"Zm9v Y", std_opt, Base64Error{Kind::InvalidSymbol, ' ', 4}},
      {"Zm9v\xff", std_opt, Base64Error{Kind::InvalidSymbol, 0xff, 4}},
  };
  for (const auto& c : cases) {
    // Names the failing row by its input text.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_decode(c.text, c.rules), c.want);
  }
}

// The symbol is printed as its decimal byte value, not as a character: "=" is 61 and "h" is 104.
// An error built from a kind alone leaves symbol and offset at zero.
TEST(Base64, ErrorTexts) {
  EXPECT_EQ(base64_error_text({Kind::InvalidSymbol, '=', 43}), "Invalid symbol 61, offset 43.");
  EXPECT_EQ(base64_error_text({Kind::InvalidLength}), "Invalid input length.");
  EXPECT_EQ(base64_error_text({Kind::InvalidLastSymbol, 'h', 1}), "Invalid last symbol 104, offset 1.");
}

// The fb ff rows are there because they produce symbols 62 and 63, the two on which the alphabets
// differ.
TEST(Base64, EncodeTable) {
  struct Case {
    Bytes in;
    A alphabet;
    bool pad;
    const char* want;
  } cases[] = {
      {{}, A::Standard, true, ""},
      {bytes("f"), A::Standard, true, "Zg=="},
      {bytes("fo"), A::Standard, true, "Zm8="},
      {bytes("foo"), A::Standard, true, "Zm9v"},
      {bytes("foob"), A::Standard, false, "Zm9vYg"},
      {bytes("fooba"), A::UrlSafe, false, "Zm9vYmE"},
      {Bytes{0xfb, 0xff}, A::Standard, true, "+/8="},
      {Bytes{0xfb, 0xff}, A::UrlSafe, false, "-_8"},
      {Bytes{0xfb, 0xff}, A::Either, false, "+/8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(base64_encode(c.in, c.alphabet, c.pad), c.want);
  }
}

// Lengths 0 to 69 reach every remainder modulo three many times. The fixed seed repeats the same
// bytes on each run. Decoding is canonical, so this also proves that the encoder leaves the unused
// low bits zero, and P::None would report a stray "=" in unpadded output.
TEST(Base64, RoundTripsEveryLengthAndAlphabet) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 70; ++n) {
    Bytes in(n);
    for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    for (auto alphabet : {A::Standard, A::UrlSafe}) {
      for (bool pad : {true, false}) {
        const auto text = base64_encode(in, alphabet, pad);
        const Base64Rules rules{alphabet, pad ? P::Required : P::None, true};
        // The extra parentheses keep the comma between the template arguments from splitting the
        // macro's arguments.
        EXPECT_EQ(base64_decode(text, rules), (std::variant<Bytes, Base64Error>(in))) << text;
      }
    }
  }
}

// An ignored character may even stand between the two digits of one byte: "0-123-45" reads as 01
// 23 45.
TEST(Hex, DecodeTable) {
  struct Case {
    const char* text;
    std::size_t size;
    const char* ignored;
    std::optional<Bytes> want;
  } cases[] = {
      {"", 0, "", Bytes{}},
      {"00ff7A", 3, "", Bytes{0x00, 0xff, 0x7a}},
      {"00ff7", 3, "", std::nullopt},     // odd
      {"00ff7a00", 3, "", std::nullopt},  // too long
      {"00fg7a", 3, "", std::nullopt},    // not a digit
      {"01-23-45", 3, "-", Bytes{0x01, 0x23, 0x45}},
      {"0-123-45", 3, "-", Bytes{0x01, 0x23, 0x45}},
      {"01-23-45", 3, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Filled with 0xee so that a write made before a failure would show in the comparison below.
    Bytes out(c.size, 0xee);
    const bool ok = hex_decode_into(c.text, out, c.ignored);
    EXPECT_EQ(ok, c.want.has_value());
    EXPECT_EQ(out, c.want.value_or(Bytes(c.size, 0xee)));  // unchanged on failure
  }
  EXPECT_EQ(hex_decode("0aFf"), (Bytes{0x0a, 0xff}));
  EXPECT_EQ(hex_decode("0aF"), std::nullopt);
  EXPECT_EQ(hex_encode(Bytes{0x00, 0x0a, 0xff}), "000aff");
}

}  // namespace
}  // namespace tavo::encoding
