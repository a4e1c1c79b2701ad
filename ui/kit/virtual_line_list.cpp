/*
 * Keeps track of which lines of a long list need laying out, and where the view stands, while slot
 * heights change from estimates to measurements. The view reports its size through onLayout() and
 * its lines through measured(); both recompute the range and ask for a rebuild when something
 * changed. New inputs or a new width throw the measurements away and start from estimates.
 * Scrolling to the newest end is deferred by scheduleStick(), and the range is computed again one
 * frame after that.
 */
#include "ui/kit/virtual_line_list.hpp"

#include <algorithm>
#include <cmath>

namespace tavo::ui::kit {

VirtualLineList::VirtualLineList(Deps d, Inputs in) : d_(std::move(d)), in_(in) {
  initLayout();
  scheduleStick();
}

// Frame callbacks still queued read this flag and return before touching the list.
VirtualLineList::~VirtualLineList() { *alive_ = false; }

void VirtualLineList::initLayout() {
  // Every slot at the estimate plus the spacing, the bottom one without: the tree starts again
  // in time proportional to the slots measured since the last start, not to the line count.
  const std::size_t n = in_.count;
  heights_.resetUniform(n, estimate() + kSpacing);
  // Three lines estimated at 14 occupy 22 + 22 + 14 = 58.
  if (n) heights_.set(n - 1, estimate());
  widths_.clear();
  widest_ = 0;
  first_ = 0;
  last_ = n ? 0 : -1;
  ++generation_;
}

void VirtualLineList::setInputs(const Inputs& in) {
  // The anchor must be read before in_ and the heights are replaced, as it is a position in the
  // old layout. A changed count gives no anchor, since slots would then stand for other lines.
  const bool modeSwitch = in.singleLine != in_.singleLine && in.count == in_.count;
  if (modeSwitch && in_.count) {
    const double top = topOfWindow();
    const std::size_t s = slotAt(top);
    anchor_ = Anchor{s, top - prefix(s)};
  }
  in_ = in;
  initLayout();
  if (anchor_ && d_.viewport->hasPosition()) {
    // The anchored line goes back to the window's top at the same distance into it.
    const double top = prefix(std::min(anchor_->slot, in_.count ? in_.count - 1 : 0)) + anchor_->offset;
    // Turns a distance from the top into the reversed scroll offset: with 1000 in total, a
    // viewport of 300 and a top of 200, the offset is 500. topOfWindow() does the opposite.
    const double offset = std::max(0.0, totalHeight() - viewportHeight_ - top);
    d_.viewport->jumpTo(std::clamp(offset, d_.viewport->minExtent(), d_.viewport->maxExtent()));
    anchor_.reset();
    updateRange();
  } else {
    anchor_.reset();
    scheduleStick();
  }
  d_.rebuild();
}

std::size_t VirtualLineList::slotAt(double y) const {
  if (in_.count == 0) return 0;
  const double total = totalHeight();
  y = std::clamp(y, 0.0, std::max(0.0, total - 1));
  return std::min(heights_.search(y), in_.count - 1);
}

double VirtualLineList::topOfWindow() const {
  const double total = totalHeight();
  const double offset = d_.viewport->hasPosition() ? d_.viewport->offset() : 0.0;
  return std::max(0.0, total - viewportHeight_ - offset);
}

bool VirtualLineList::updateRange() {
  if (in_.count == 0) {
    const bool changed = !(first_ == 0 && last_ == -1);
    first_ = 0;
    last_ = -1;
    return changed;
  }
  const double top = topOfWindow();
  // With 5000 in total, a viewport of 600 and offset 0, the window starts at 4400 and the range
  // covers 3800 to 5000. A viewport below 400 still gets a margin of 400.
  const double margin = std::max(viewportHeight_, kOverscan);
  const double start = std::max(top - margin, 0.0);
  const double end = std::min(totalHeight(), top + viewportHeight_ + margin);
  const std::size_t f = slotAt(start);
  // The 1 taken off keeps out a slot that begins exactly at the end.
  const auto l = static_cast<std::ptrdiff_t>(slotAt(std::max(start, end - 1)));
  const bool changed = f != first_ || l != last_;
  first_ = f;
  last_ = l;
  return changed;
}

void VirtualLineList::onLayout(std::optional<double> viewportHeight, double width) {
  if (viewportHeight && std::isfinite(*viewportHeight)) viewportHeight_ = *viewportHeight;
  // Heights measured at another width no longer apply, so the layout starts again; changes up to
  // 0.5 are ignored.
  if (std::abs(width - width_) > 0.5) {
    width_ = width;
    initLayout();
    scheduleStick();
  }
  if (updateRange()) d_.rebuild();
}

double VirtualLineList::contentWidth() const { return in_.singleLine ? std::max(width_, widest_) : width_; }

bool VirtualLineList::atEnd() const {
  if (!d_.viewport->hasPosition()) return true;
  return d_.viewport->offset() - d_.viewport->minExtent() <= 1;
}

void VirtualLineList::measured(std::size_t slot, double height, double width) { measured({{slot, height, width}}); }

void VirtualLineList::measured(const std::vector<Measurement>& all) {
  bool heightChanged = false, widthChanged = false;
  const bool wasAtEnd = atEnd();  // no scroll happens between the reports
  for (const Measurement& m : all) {
    if (m.height == 0 || m.slot >= in_.count) continue;
    // Must include the spacing exactly as initLayout() does, or an unchanged line would look
    // different from its stored height.
    const double slotHeight = m.height + (m.slot + 1 == in_.count ? 0 : kSpacing);
    const auto recorded = widths_.find(m.slot);
    if (in_.singleLine && std::abs(m.width - (recorded == widths_.end() ? 0.0 : recorded->second)) >= 0.5) {
      widths_[m.slot] = m.width;
      // Grows only, until the next initLayout(): a line reported narrower later does not shrink
      // the content width.
      widest_ = std::max(widest_, m.width);
      widthChanged = true;
    }
    // Differences below 0.5 are neither stored nor answered with a rebuild, so repeated reports of
    // the same lines settle.
    if (std::abs(slotHeight - heights_.value(m.slot)) >= 0.5) {
      heights_.set(m.slot, slotHeight);
      heightChanged = true;
    }
  }
  if (heightChanged) {
    updateRange();
    if (wasAtEnd) scheduleStick();
  }
  if (heightChanged || widthChanged) d_.rebuild();
}

void VirtualLineList::scheduleStick() {
  // Several requests within one frame share a single callback, which clears the flag when it runs.
  if (stickScheduled_) return;
  stickScheduled_ = true;
  std::weak_ptr<bool> alive = alive_;
  d_.frames->afterFrame([this, alive] {
    auto a = alive.lock();
    if (!a || !*a) return;
    stickScheduled_ = false;
    if (d_.viewport->hasPosition() &&
        std::abs(d_.viewport->offset() - d_.viewport->minExtent()) > 1)
      d_.viewport->jumpTo(d_.viewport->minExtent());
    scheduleRange();
  });
}

void VirtualLineList::scheduleRange() {
  if (rangeScheduled_) return;
  rangeScheduled_ = true;
  std::weak_ptr<bool> alive = alive_;
  d_.frames->afterFrame([this, alive] {
    auto a = alive.lock();
    if (!a || !*a) return;
    rangeScheduled_ = false;
    if (updateRange()) d_.rebuild();
  });
}

}  // namespace tavo::ui::kit
