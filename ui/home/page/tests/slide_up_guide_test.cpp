#include "ui/home/page/slide_up_guide.hpp"

#include <gtest/gtest.h>

#include "ui/shell/stores.hpp"
#include "ui/shell/tests/test_support.hpp"

namespace tavo::ui::home {
namespace {

TEST(SlideUpGuide, ShownUntilSeenAndFadedOutAsTheSheetOpens) {
  struct Case {
    bool seen;
    double progress;
    SlideUpGuideLook want;
  } cases[] = {
      {false, 0.0, {true, 0.8}},   // collapsed: the guide, a little see-through
      {false, 0.3, {true, 0.5}},
      {false, 0.8, {true, 0.0}},   // faded out at 80 % open
      {false, 0.99, {true, 0.0}},  // still the guide's marks, just not visible
      {false, 1.0, {false, 0.0}},  // a fully open sheet draws no guide at all
      {true, 0.0, {false, 0.0}},   // used once: the one handle mark for good
      {true, 0.5, {false, 0.0}},
  };
  for (const auto& c : cases) {
    const auto got = slideUpGuideLook(c.seen, c.progress);
    EXPECT_EQ(got.guide, c.want.guide) << c.seen << " " << c.progress;
    EXPECT_NEAR(got.opacity, c.want.opacity, 1e-9) << c.seen << " " << c.progress;
  }
}

TEST(SlideUpGuide, SeenOnceForGoodAndStored) {
  auto platform = std::make_shared<tavo::ui::testing::MemPlatform>();
  KeyValueStore kv(PrefMap{}, platform, std::make_shared<MemorySecureStore>());
  UiPrefsStore prefs(kv);
  EXPECT_FALSE(prefs.state().haveShowHomeSlideUpGuide);
  int changes = 0;
  auto sub = prefs.subscribe([&](const UiPrefsState&) { ++changes; });
  EXPECT_TRUE(markSlideUpGuideSeen(prefs, kv));
  EXPECT_TRUE(prefs.state().haveShowHomeSlideUpGuide);
  EXPECT_EQ(kv.read<bool>("com.tavo.cc/haveShowHomeSlideUpGuide"), true);
  EXPECT_TRUE(markSlideUpGuideSeen(prefs, kv));  // already seen: nothing more
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(platform->items.size(), 1u);
  // After a restart the stored flag keeps the guide away.
  KeyValueStore again(PrefMap{{"com.tavo.cc/haveShowHomeSlideUpGuide", true}}, platform,
                      std::make_shared<MemorySecureStore>());
  EXPECT_TRUE(UiPrefsStore(again).state().haveShowHomeSlideUpGuide);
}

}  // namespace
}  // namespace tavo::ui::home
