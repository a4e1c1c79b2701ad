/*
 * Pins the exact text of the console's formatters and the limits of its parsers: sizes, durations,
 * addresses, quoting, word splitting and callback output. The checks compare whole strings, so a
 * change in rounding, escaping or spacing fails here.
 */
#include "engine/infra/console/format.hpp"

#include <gtest/gtest.h>

#include "engine/infra/console/tokens.hpp"

using namespace corvel::infra::console;

// One MiB is 1048576 bytes, so 13107200 gives 12.50. The signed form prints its plus sign, and
// -419430 is about -0.39999, rounded to -0.40.
TEST(ConsoleFormat, Mebibytes) {
  EXPECT_EQ(mib(13107200), "12.50");
  EXPECT_EQ(mib(0), "0.00");
  EXPECT_EQ(mib_signed(3407872), "+3.25");
  EXPECT_EQ(mib_signed(-419430), "-0.40");
}

// The largest unit that gives at least 1 is used, and trailing zeros are dropped: 1250 ms becomes
// 1.25s, 999 ns stays as it is.
TEST(ConsoleFormat, Durations) {
  using namespace std::chrono;
  EXPECT_EQ(duration_text(milliseconds(1250)), "1.25s");
  EXPECT_EQ(duration_text(seconds(2)), "2s");
  EXPECT_EQ(duration_text(microseconds(12500)), "12.5ms");
  EXPECT_EQ(duration_text(nanoseconds(1500)), "1.5\xC2\xB5s");
  EXPECT_EQ(duration_text(nanoseconds(999)), "999ns");
  EXPECT_EQ(duration_text(nanoseconds(0)), "0ns");
  EXPECT_EQ(duration_text(nanoseconds(1000000001)), "1.000000001s");
  // A time before the epoch gives zero, not a negative duration.
  EXPECT_EQ(epoch_text(corvel::infra::registry::WallTime{} - seconds(5)), "0ns");
}

// Of two equally long zero runs the first is shortened, and a single zero group is written out.
TEST(ConsoleFormat, Addresses) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"10.0.0.2:443", "10.0.0.2:443"},
               {"[2001:db8:0:0:1:0:0:1]:80", "[2001:db8::1:0:0:1]:80"},
               {"[2001:db8:0:1:1:1:1:1]:80", "[2001:db8:0:1:1:1:1:1]:80"},
               {"[fe80::1%3]:53", "[fe80::1%3]:53"},
               {"[::]:0", "[::]:0"}};
  for (auto& c : cases) {
    auto a = parse_socket_addr(c.in);
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(socket_text(*a), c.out);
  }
  // Near misses that must be refused, such as a port above 65535, a leading zero in an octet, a
  // host name or a signed port.
  for (const char* bad : {"10.0.0.2", "10.0.0.2:", "10.0.0.2:65536", "010.0.0.2:80", "[::1]80", "::1:80",
                          "host:80", "1.2.3:80", " 1.2.3.4:80", "[::1]:+80"})
    EXPECT_FALSE(parse_socket_addr(bad)) << bad;
  EXPECT_TRUE(parse_ip("10.0.0.2"));
  EXPECT_TRUE(parse_ip("2001:db8::1"));
  EXPECT_FALSE(parse_ip("10.0.0.2:80"));
  EXPECT_FALSE(parse_ip("example.com"));
  EXPECT_EQ(opt_socket_text(std::nullopt), "None");
  EXPECT_EQ(socket_list({}), "[]");
}

TEST(ConsoleFormat, Quoting) {
  EXPECT_EQ(quote_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The explicit length 9 keeps the embedded NUL and the x after it; a plain literal would end at
  // the NUL.
  EXPECT_EQ(quote_text(std::string("t\tr\rn\n0\0x", 9)), "\"t\\tr\\rn\\n0\\0x\"");
  EXPECT_EQ(quote_text("\x01"), "\"\\u{1}\"");
  EXPECT_EQ(quote_text("网飞"), "\"网飞\"");
  EXPECT_EQ(opt_quoted(std::nullopt), "\"\"");
  EXPECT_EQ(text_list({"a", "b"}), "[\"a\", \"b\"]");
}

// Wide and no-break spaces separate words just as ASCII blanks do.
TEST(ConsoleTokens, UnicodeWhitespace) {
  TokenReader r("  mem\u3000trace\u00a0on \t\n");
  EXPECT_EQ(r.next(), "mem");
  EXPECT_EQ(r.next(), "trace");
  EXPECT_EQ(r.next(), "on");
  EXPECT_FALSE(r.next());
  TokenReader blank(" \u2003 ");
  EXPECT_FALSE(blank.next());
  EXPECT_TRUE(valid_utf8("中文 ok"));
  EXPECT_FALSE(valid_utf8("\xff\xfe"));
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(valid_utf8("\xc0\x80"));      // overlong
}

#include "engine/infra/console/command_output.hpp"

// The callback takes a C string, which would end at a NUL, so the NUL is removed and "b" still
// arrives. After disarm() the callback is not called again, so "late" is missing.
TEST(ConsoleOutput, CallbackDropsNulAndDisarms) {
  std::vector<std::string> got;
  CallbackOutput out(
      [](void* ctx, const char* text) { static_cast<std::vector<std::string>*>(ctx)->push_back(text); },
      &got);
  out.write_line(std::string_view("a\0b", 3));
  out.disarm();
  out.write_line("late");
  EXPECT_EQ(got, std::vector<std::string>{"ab"});
}
