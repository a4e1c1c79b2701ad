#pragma once
// The state of a long list of text lines that lays out only the lines near its window: one
// estimated height per display slot in a Fenwick tree (prefix sums and position search in
// log time), measured heights replacing estimates as lines are laid out, a window of at
// least 400 px beyond each edge, and the view kept at the newest (bottom) end while lines
// arrive. Slot 0 is at the top and shows the last element of the lines; the vertical
// scroll offset is reversed (0 shows the bottom end).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "ui/kit/kit_base.hpp"
#include "ui/kit/screen_hooks.hpp"
#include "ui/shell/hooks.hpp"

namespace tavo::ui::kit {

class VirtualLineList {
 public:
  static constexpr double kSpacing = 8;
  static constexpr double kOverscan = 400;

  struct Deps {
    Ref<LogListViewport> viewport;  // without a position until the scroll view is attached
    Ref<home::RuntimeScheduler> frames;
    Hook<void()> rebuild;  // the laid-out range or the content changed
  };
  struct Inputs {
    std::size_t count = 0;
    double fontSize = 14;
    double lineHeight = 1;
    bool singleLine = false;
  };

  VirtualLineList(Deps d, Inputs in);
  ~VirtualLineList();

  // New lines, style or mode: the layout starts again; a mode switch keeps the line at the
  // window's top where it was, otherwise the view goes to the newest end.
  void setInputs(const Inputs& in);
  // From the view's layout: the viewport height (none when unbounded) and the width.
  void onLayout(std::optional<double> viewportHeight, double width);
  // A laid-out slot reports its size (height 0 is ignored).
  void measured(std::size_t slot, double height, double width);
  // Several slots report at once: the same as one report each, with the range recomputed and
  // the rebuild asked for once at the end.
  struct Measurement {
    std::size_t slot;
    double height, width;
  };
  void measured(const std::vector<Measurement>& all);
  // After every scroll.
  bool updateRange();

  double totalHeight() const { return heights_.total(); }
  double prefix(std::size_t slot) const { return heights_.prefix(slot); }
  std::size_t slotAt(double y) const;
  // The laid-out slots; first > last when none.
  std::size_t first() const { return first_; }
  std::ptrdiff_t last() const { return last_; }
  double contentWidth() const;
  double estimate() const { return in_.fontSize * in_.lineHeight; }
  bool stickScheduled() const { return stickScheduled_; }
  std::size_t lineIndexOf(std::size_t slot) const { return in_.count - 1 - slot; }
  double slotHeight(std::size_t slot) const { return heights_.value(slot); }
  const Inputs& inputs() const { return in_; }
  // Counts the starts of the layout: a view re-reports its laid-out lines after a change.
  std::uint64_t generation() const { return generation_; }

 private:
  void initLayout();
  bool atEnd() const;
  void scheduleStick();
  void scheduleRange();
  double topOfWindow() const;

  Deps d_;
  Inputs in_;
  FenwickTree heights_;
  std::unordered_map<std::size_t, double> widths_;  // measured in single-line mode; absent: 0
  double widest_ = 0;
  double viewportHeight_ = 0;
  double width_ = 0;
  std::uint64_t generation_ = 0;
  std::size_t first_ = 0;
  std::ptrdiff_t last_ = -1;
  bool stickScheduled_ = false;
  bool rangeScheduled_ = false;
  struct Anchor {
    std::size_t slot = 0;
    double offset = 0;
  };
  std::optional<Anchor> anchor_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavo::ui::kit
