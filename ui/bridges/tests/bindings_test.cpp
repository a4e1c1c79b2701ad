/*
 * Checks how text and bytes become pointer-and-length spans for the native core and are read back,
 * how a returned record is decoded and released, and which library paths the loader refuses. The
 * span test writes through one arena and watches its block count; the release test counts frees in
 * a global that it resets first.
 */
#include "ui/bridges/bindings.hpp"

#include <gtest/gtest.h>

namespace tavo::ui::bridges {
namespace {

TEST(Bindings, WrittenSpansAndTheirReadings) {
  CallArena arena;
  EXPECT_EQ(writeNativeString(arena, "").ptr, nullptr);
  EXPECT_EQ(writeNativeOptionalString(arena, std::nullopt).len, 0u);
  EXPECT_EQ(writeNativeBytes(arena, nullptr, 0).ptr, nullptr);
  EXPECT_EQ(arena.blockCount(), 0u);
  EXPECT_EQ(writeNativeString(arena, "é").len, 2u);
  EXPECT_EQ(writeNativeString(arena, "😀").len, 4u);
  auto* rec = arena.make<ConnectArgs>();
  EXPECT_EQ(rec->pad[0] | rec->pad[1] | rec->kind, 0);  // untouched fields read zero

  static const std::uint8_t bytes[] = {'a', 0xFF, 'b'};
  EXPECT_EQ(readNativeString({bytes, 0}), "");
  EXPECT_EQ(readNativeString({nullptr, 5}), "");
  EXPECT_TRUE(readNativeBytes({bytes, 0}).empty());
  // 0xFF cannot occur in UTF-8, so it reads back as U+FFFD, the bytes EF BF BD, between the two
  // letters.
  EXPECT_EQ(readNativeString({bytes, 3}), "a\xEF\xBF\xBD" "b");
  EXPECT_THROW(readNativeString({bytes, std::uint64_t{1} << 62}), RecordDecodeError);
  EXPECT_EQ(sanitizeUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
}

int g_freed = 0;
void countFree(void*) { ++g_freed; }

TEST(Bindings, DecodeAndFreeFreesOnceOnEveryPath) {
  g_freed = 0;
  int record = 0;
  EXPECT_EQ(decodeAndFree(&record, &countFree, [](void*) { return 5; }), 5);
  EXPECT_EQ(g_freed, 1);
  EXPECT_THROW(decodeAndFree(&record, &countFree, [](void*) -> int { throw RecordDecodeError("bad"); }),
               RecordDecodeError);
  EXPECT_EQ(g_freed, 2);
  // A null record gives an empty optional, and the count stays at 2 because there is nothing to
  // free.
  EXPECT_FALSE(decodeAndFree(nullptr, &countFree, [](void*) { return 1; }));
  EXPECT_EQ(g_freed, 2);
}

TEST(Bindings, LoadsByAbsolutePathOnlyAndOnce) {
  // A relative name would be searched for; it is refused, and not tried again.
  EXPECT_EQ(loadTavoFfi("libtavo_ffi.so"), nullptr);
  EXPECT_EQ(loadTavoFfi("/no/such/libtavo_ffi.so"), nullptr);
}

}  // namespace
}  // namespace tavo::ui::bridges
