/*
 * Checks read_tree, which turns a whole buffer into nested TreeValue nodes, on its depth limit,
 * its failure texts and the kinds it assigns. Inputs are raw bytes, and the results are read
 * through items, the per-kind members and unexpected().
 */
#include <gtest/gtest.h>

#include <vector>

#include "lib/msgpack/tree.hpp"

using namespace tavo::msgpack;

TEST(MsgpackTree, NestingLimit) {
  // Puts a nil inside the given number of one-element arrays; only the arrays count towards the
  // limit, so 1023 pass.
  auto nested = [](std::size_t depth) {
    std::vector<std::uint8_t> b(depth, 0x91);
    b.push_back(0xc0);
    return b;
  };
  EXPECT_TRUE(read_tree(nested(1023)));
  auto r = read_tree(nested(1024));
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error().message, "depth limit exceeded");
}

TEST(MsgpackTree, ReaderFailuresAndValueKinds) {
  // Most rows declare more than they hold: the df map announces two pairs and has one, and a3
  // announces three characters and has two.
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* error;
  };
  const Case cases[] = {
      {{}, "unexpected end of input"},
      {{0x92, 0x01}, "unexpected end of input"},
      {{0xdd, 0xff, 0xff, 0xff, 0xff, 0x01}, "unexpected end of input"},  // count beyond the input
      {{0xdf, 0x00, 0x00, 0x00, 0x02, 0x01, 0x02}, "unexpected end of input"},
      {{0xa3, 'a', 'b'}, "unexpected end of input"},
      {{0x91, 0xc1}, "invalid marker 0xc1"},
  };
  for (const auto& c : cases) {
    auto r = read_tree(c.bytes);
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error) << ::testing::PrintToString(c.bytes);
  }
  // Signed forms of non-negative numbers read as unsigned; ext keeps its payload;
  // trailing bytes are ignored.
  const std::vector<std::uint8_t> mixed = {0x95, 0xd0, 0x05, 0xd0, 0xfb, 0xd5, 0x07, 'h', 'i', 0xc4, 0x01, 0xff,
                                           0xa2, 0xc3, 0x28, 0x00};
  auto r = read_tree(mixed);
  ASSERT_TRUE(r) << r.error().message;
  const auto& items = r->items;
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].kind, TreeValue::Kind::UInt);
  EXPECT_EQ(items[0].u, 5u);
  EXPECT_EQ(items[1].kind, TreeValue::Kind::Int);
  EXPECT_EQ(items[1].i, -5);
  EXPECT_EQ(items[2].kind, TreeValue::Kind::Ext);
  EXPECT_EQ(items[2].bytes, "hi");
  EXPECT_EQ(items[3].kind, TreeValue::Kind::Bin);
  EXPECT_EQ(items[4].kind, TreeValue::Kind::Str);
  EXPECT_FALSE(items[4].text());  // not UTF-8
  EXPECT_EQ(items[4].unexpected(), "byte array");
}

TEST(MsgpackTree, DescribesValuesForMismatchTexts) {
  const std::vector<std::pair<std::vector<std::uint8_t>, const char*>> cases = {
      {{0xc0}, "unit value"},
      {{0xc3}, "boolean `true`"},
      {{0xd0, 0xfb}, "integer `-5`"},
      {{0xcd, 0x01, 0x00}, "integer `256`"},
      {{0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}, "floating point `1.5`"},
      {{0xa3, 'a', '"', 'b'}, "string \"a\\\"b\""},
      {{0x90}, "sequence"},
      {{0x80}, "map"},
  };
  // The quote inside the a3 string comes back escaped, while 01 00 after cd is 1 * 256 = 256.
  for (const auto& [bytes, text] : cases) {
    auto r = read_tree(bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->unexpected(), text);
  }
}
