#include "ui/kit/virtual_line_list.hpp"

#include <gtest/gtest.h>

namespace tavo::ui::kit {
namespace {

class FakeViewport : public LogListViewport {
 public:
  bool hasPosition() const override { return attached; }
  double offset() const override { return pos; }
  double minExtent() const override { return 0; }
  double maxExtent() const override { return max; }
  void jumpTo(double o) override {
    pos = o;
    ++jumps;
  }
  bool attached = true;
  double pos = 0, max = 1e9;
  int jumps = 0;
};

class LineList : public ::testing::Test {
 protected:
  FakeViewport view;
  home::VirtualScheduler frames;
  int rebuilds = 0;
  std::unique_ptr<VirtualLineList> make(std::size_t n, bool single = false) {
    return std::make_unique<VirtualLineList>(VirtualLineList::Deps{&view, &frames, [this] { ++rebuilds; }},
                                             VirtualLineList::Inputs{n, 14, 1, single});
  }
};

TEST_F(LineList, TenThousandLinesEstimateAndSearch) {
  auto l = make(10'000);
  EXPECT_DOUBLE_EQ(l->totalHeight(), 10'000 * 22.0 - 8);
  EXPECT_EQ(l->slotAt(0), 0u);
  EXPECT_EQ(l->slotAt(21.9), 0u);
  EXPECT_EQ(l->slotAt(22), 1u);
  EXPECT_EQ(l->slotAt(1e12), 9'999u);
  EXPECT_EQ(l->lineIndexOf(0), 9'999u) << "the last element is drawn at the top";
}

TEST_F(LineList, RangeCoversTheWindowAndAtLeast400PxBeyond) {
  auto l = make(10'000);
  l->onLayout(300.0, 800);
  // At the bottom end: the window's top is total − 300; the margin is 400.
  const double total = l->totalHeight();
  EXPECT_EQ(l->last(), 9'999);
  EXPECT_EQ(l->first(), l->slotAt(total - 300 - 400));
  // Scrolled up by 5,000 px (reversed offset).
  view.pos = 5'000;
  EXPECT_TRUE(l->updateRange());
  EXPECT_EQ(l->first(), l->slotAt(total - 300 - 5'000 - 400));
  EXPECT_EQ(l->last(), static_cast<std::ptrdiff_t>(l->slotAt(total - 5'000 + 400 - 1)));
  EXPECT_LT(static_cast<std::size_t>(l->last()) - l->first(), 60u) << "only the window is laid out";
  EXPECT_FALSE(l->updateRange());
}

TEST_F(LineList, EmptyListLaysOutNothing) {
  auto l = make(0);
  l->onLayout(300.0, 800);
  EXPECT_EQ(l->first(), 0u);
  EXPECT_EQ(l->last(), -1);
  EXPECT_DOUBLE_EQ(l->totalHeight(), 0);
}

TEST_F(LineList, WrappedLineGrowsAndTheViewStaysAtTheEnd) {
  auto l = make(100);
  l->onLayout(300.0, 800);
  frames.frame();
  const double before = l->totalHeight();
  view.pos = 0.5;  // at the end within a pixel
  l->measured(99, 42, 800);  // the bottom line wraps to three lines
  EXPECT_DOUBLE_EQ(l->totalHeight(), before + 28);
  EXPECT_TRUE(l->stickScheduled());
  frames.frame();
  EXPECT_LE(view.pos, 1) << "still at the newest end";
  // Away from the end nothing is scheduled.
  view.pos = 500;
  l->measured(10, 42, 800);
  EXPECT_FALSE(l->stickScheduled());
  l->measured(10, 0, 800);  // a zero height is ignored
  EXPECT_DOUBLE_EQ(l->totalHeight(), before + 56);
}

TEST_F(LineList, SingleLineModeWidensToTheLongestLineAndKeepsTheAnchor) {
  auto l = make(1'000);
  l->onLayout(300.0, 400);
  frames.frame();
  view.pos = 2'000;
  l->updateRange();
  const double total = l->totalHeight();
  const std::size_t topSlot = l->slotAt(total - 300 - 2'000);
  l->setInputs({1'000, 14, 1, true});
  // The same slot is at the window's top after the switch.
  EXPECT_EQ(l->slotAt(l->totalHeight() - 300 - view.pos), topSlot);
  EXPECT_DOUBLE_EQ(l->contentWidth(), 400);
  l->measured(topSlot, 14, 1'250);
  EXPECT_DOUBLE_EQ(l->contentWidth(), 1'250);
  l->setInputs({1'000, 14, 1, false});
  EXPECT_DOUBLE_EQ(l->contentWidth(), 400) << "wrapped lines take the layout width";
}

// New lines start the layout again: every slot back at its estimate, whatever was measured,
// the bottom one without spacing, exactly as a list made afresh with that many lines.
TEST_F(LineList, NewLinesStartFromTheEstimatesLikeAFreshList) {
  auto l = make(1'000);
  l->onLayout(300.0, 400);
  frames.frame();
  for (std::size_t s = 900; s < 1'000; ++s) l->measured(s, 14 + double(s % 4) * 14, 400);
  ASSERT_GT(l->totalHeight(), 1'000 * 22.0 - 8);
  l->setInputs({1'001, 14, 1, false});
  auto fresh = make(1'001);
  EXPECT_DOUBLE_EQ(l->totalHeight(), 1'001 * 22.0 - 8);
  for (std::size_t s = 0; s <= 1'001; ++s) ASSERT_DOUBLE_EQ(l->prefix(s), fresh->prefix(s)) << s;
  EXPECT_DOUBLE_EQ(l->slotHeight(999), 22) << "the former bottom slot has its spacing now";
  EXPECT_DOUBLE_EQ(l->slotHeight(1'000), 14);
}

// Reports of several slots at once end where reports one by one end.
TEST_F(LineList, ReportsTogetherEqualReportsOneByOne) {
  for (const bool single : {false, true}) {
    auto one = make(500, single), all = make(500, single);
    for (auto* l : {one.get(), all.get()}) {
      l->onLayout(300.0, 400);
      frames.frame();
    }
    view.pos = 0;
    std::vector<VirtualLineList::Measurement> m;
    for (std::size_t s = 460; s < 500; ++s) m.push_back({s, 14 + double(s % 3) * 14, 300 + double(s)});
    m.push_back({470, 0, 10});  // a zero height is ignored
    for (const auto& r : m) one->measured(r.slot, r.height, r.width);
    all->measured(m);
    EXPECT_DOUBLE_EQ(all->totalHeight(), one->totalHeight()) << single;
    EXPECT_EQ(all->first(), one->first()) << single;
    EXPECT_EQ(all->last(), one->last()) << single;
    EXPECT_DOUBLE_EQ(all->contentWidth(), one->contentWidth()) << single;
    EXPECT_EQ(all->stickScheduled(), one->stickScheduled()) << single;
  }
}

TEST_F(LineList, NewLinesGoToTheEnd) {
  auto l = make(10);
  l->onLayout(300.0, 400);
  view.pos = 80;
  l->setInputs({11, 14, 1, false});
  frames.frame();
  EXPECT_DOUBLE_EQ(view.pos, 0);
  l.reset();
  frames.frame();  // work scheduled by a list that is gone does nothing
}

// A wrap switch, either way, with measured heights that differ from the estimates: the line at
// the window's top stays there at the same depth; at the newest end the view stays at the end.
TEST_F(LineList, WrapSwitchKeepsTheTopLineBothWaysAndTheNewestEnd) {
  for (const bool toWrapped : {true, false}) {
    auto l = make(200, toWrapped);
    l->onLayout(400.0, 600);
    frames.frame();
    for (std::size_t s = 0; s < 200; s += 3) l->measured(s, 14 + 12.0 * double(s % 3 + 1), 600);
    view.pos = 737;  // scrolled back into the middle
    l->updateRange();
    const double top = l->totalHeight() - 400 - view.pos;
    const std::size_t slot = l->slotAt(top);
    const double depth = top - l->prefix(slot);
    l->setInputs({200, 14, 1, !toWrapped});
    const double after = l->totalHeight() - 400 - view.pos;
    EXPECT_EQ(l->slotAt(after), slot) << toWrapped;
    EXPECT_NEAR(after - l->prefix(slot), depth, 1.0) << toWrapped;
  }
  auto atEnd = make(200);
  atEnd->onLayout(400.0, 600);
  frames.frame();
  view.pos = 0;
  atEnd->setInputs({200, 14, 1, true});
  frames.frame();
  EXPECT_DOUBLE_EQ(view.pos, 0);
}

TEST_F(LineList, WrapSwitchWithoutAViewPositionDoesNotJump) {
  auto l = make(100);
  l->onLayout(300.0, 400);
  frames.frame();
  view.pos = 300;
  view.attached = false;
  const int jumps = view.jumps;
  l->setInputs({100, 14, 1, true});
  frames.frame();
  EXPECT_EQ(view.jumps, jumps);
}

}  // namespace
}  // namespace tavo::ui::kit
