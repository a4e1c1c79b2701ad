// Scrolling and appending over 100,000 log lines: the virtual list (log-time position search,
// only the window laid out) against laying out every line each frame, as a list without
// virtualisation does.
#include <benchmark/benchmark.h>

#include "ui/kit/virtual_line_list.hpp"

namespace {

using tavo::ui::home::VirtualScheduler;
using tavo::ui::kit::LogListViewport;
using tavo::ui::kit::VirtualLineList;

constexpr std::size_t kLines = 100'000;

class Viewport : public LogListViewport {
 public:
  bool hasPosition() const override { return true; }
  double offset() const override { return pos; }
  double minExtent() const override { return 0; }
  double maxExtent() const override { return 1e12; }
  void jumpTo(double o) override { pos = o; }
  double pos = 0;
};

// One frame: scroll by 37 px, lay out (measure) the window's lines.
void BM_VirtualListScrollFrame(benchmark::State& state) {
  Viewport view;
  VirtualScheduler frames;
  VirtualLineList list({&view, &frames, [] {}}, {kLines, 14, 1, false});
  list.onLayout(800.0, 1000);
  for (auto _ : state) {
    view.pos += 37;
    if (view.pos > list.totalHeight() - 800) view.pos = 0;
    list.updateRange();
    for (auto s = list.first(); static_cast<std::ptrdiff_t>(s) <= list.last(); ++s)
      list.measured(s, s % 7 == 0 ? 28 : 14, 900);
    benchmark::DoNotOptimize(list.totalHeight());
  }
}
BENCHMARK(BM_VirtualListScrollFrame);

// One frame of a list that lays out every line: every height summed and every line placed.
void BM_PlainListScrollFrame(benchmark::State& state) {
  std::vector<double> heights(kLines, 22);
  std::vector<double> tops(kLines);
  double pos = 0;
  for (auto _ : state) {
    pos += 37;
    double y = 0;
    for (std::size_t i = 0; i < kLines; ++i) {
      tops[i] = y;
      heights[i] = i % 7 == 0 ? 36 : 22;
      y += heights[i];
    }
    benchmark::DoNotOptimize(tops.data());
    benchmark::DoNotOptimize(pos);
  }
}
BENCHMARK(BM_PlainListScrollFrame);

// Appending one line and sticking to the end.
void BM_VirtualListAppend(benchmark::State& state) {
  Viewport view;
  VirtualScheduler frames;
  std::size_t n = kLines;
  VirtualLineList list({&view, &frames, [] {}}, {n, 14, 1, false});
  list.onLayout(800.0, 1000);
  for (auto _ : state) {
    list.setInputs({++n, 14, 1, false});
    frames.frame();
    frames.frame();
    benchmark::DoNotOptimize(list.last());
  }
}
BENCHMARK(BM_VirtualListAppend);

}  // namespace

