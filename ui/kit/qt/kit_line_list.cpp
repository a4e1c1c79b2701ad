#include "ui/kit/qt/kit_line_list.hpp"

#include <QQuickWindow>
#include <QTextOption>
#include <algorithm>
#include <climits>
#include <utility>

// The scene graph's own text node, as Text items use it, so that lines look exactly like the
// kit's other texts on every backend.
#include <private/qquicktextnode_p.h>

namespace tavo::ui::kit {

namespace {
bool nativeText() { return QQuickWindow::textRenderType() == QQuickWindow::NativeTextRendering; }
}  // namespace

// ---- one drawn line ----

LineListLine::LineListLine(QQuickItem* parent) : QQuickItem(parent) {
  setObjectName(QStringLiteral("lineListLine"));
  setFlag(ItemHasContents, true);
}

void LineListLine::show(std::shared_ptr<LineListLayout> layout, const QColor& color) {
  const bool newText = !layout_ || layout_->text != layout->text;
  layout_ = std::move(layout);
  color_ = color;
  dirty_ = true;
  setVisible(true);
  update();
  if (newText) emit textChanged();
}

void LineListLine::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  dirty_ = true;
  update();
}

void LineListLine::release() { setVisible(false); }

QSGNode* LineListLine::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  auto* node = static_cast<QQuickTextNode*>(old);
  if (!layout_) {
    delete node;
    return nullptr;
  }
  if (!node) {
    node = new QQuickTextNode(this);
    dirty_ = true;
  }
  if (dirty_) {
    node->deleteContent();
    node->setUseNativeRenderer(nativeText());
    node->addTextLayout(QPointF(0, 0), &layout_->layout, color_);
    dirty_ = false;
  }
  return node;
}

// ---- the list ----

// The Flickable's vertical position seen reversed: offset 0 shows the bottom end.
class LineListSurface::Viewport : public LogListViewport {
 public:
  void setTarget(QQuickItem* f) { f_ = f; }
  bool hasPosition() const override { return f_ && f_->height() > 0; }
  double offset() const override { return maxExtent() - contentY(); }
  double minExtent() const override { return 0; }
  double maxExtent() const override {
    if (!f_) return 0;
    return std::max(0.0, f_->property("contentHeight").toDouble() - f_->height());
  }
  void jumpTo(double offset) override {
    if (f_) f_->setProperty("contentY", std::clamp(maxExtent() - offset, 0.0, maxExtent()));
  }
  double contentY() const { return f_ ? f_->property("contentY").toDouble() : 0; }

 private:
  QPointer<QQuickItem> f_;
};

LineListSurface::LineListSurface(QQuickItem* parent) : QQuickItem(parent) {
  viewport_ = std::make_unique<Viewport>();
  font_.setFamily(family_);
  font_.setPixelSize(14);
  apply(true);
}

LineListSurface::~LineListSurface() = default;

void LineListSurface::apply(bool restyled) {
  // Where the window is, as it is drawn now: the layout is about to start again.
  if (!hold_) hold_ = captureHold();
  in_.count = static_cast<std::size_t>(lines_.size());
  if (restyled) {
    font_.setFamily(family_);
    font_.setPixelSize(std::max(1, static_cast<int>(std::lround(in_.fontSize))));
    cache_.clear();
  } else {
    // The slots whose lines are still the same keep their layouts (new lines at the newest
    // end leave every other slot showing the line it showed).
    for (auto it = cache_.begin(); it != cache_.end();) {
      const std::size_t slot = it->first;
      if (slot >= in_.count || it->second->text != lines_.at(static_cast<qsizetype>(in_.count - 1 - slot)))
        it = cache_.erase(it);
      else
        ++it;
    }
  }
  if (!list_) {
    list_ = std::make_unique<VirtualLineList>(VirtualLineList::Deps{.viewport = viewport_.get(),
                                                                    .frames = frames_,
                                                                    .rebuild =
                                                                        [this] {
                                                                          if (!polishing_) polish();
                                                                        }},
                                              in_);
  } else {
    list_->setInputs(in_);
  }
  polish();
}

void LineListSurface::setLines(const QStringList& l) {
  lines_ = l;
  apply(false);
  emit inputsChanged();
}
void LineListSurface::setFontSize(double v) {
  if (v <= 0 || v == in_.fontSize) return;
  in_.fontSize = v;
  apply(true);
  emit inputsChanged();
}
void LineListSurface::setLineHeight(double v) {
  if (v <= 0 || v == in_.lineHeight) return;
  in_.lineHeight = v;
  apply(true);
  emit inputsChanged();
}
void LineListSurface::setSingleLine(bool v) {
  if (v == in_.singleLine) return;
  in_.singleLine = v;
  apply(true);
  emit inputsChanged();
}
void LineListSurface::setFontFamily(const QString& f) {
  if (f == family_) return;
  family_ = f;
  apply(true);
  emit inputsChanged();
}
void LineListSurface::setTextColor(const QColor& c) {
  if (c == color_) return;
  color_ = c;
  for (auto& [slot, line] : shown_) line->setColor(c);
  emit inputsChanged();
}

void LineListSurface::setFlickable(QQuickItem* f) {
  if (f == flick_) return;
  if (flick_) disconnect(flick_, nullptr, this, nullptr);
  flick_ = f;
  viewport_->setTarget(f);
  frames_.setWindow(f ? f->window() : nullptr);
  if (f) {
    connect(f, SIGNAL(contentYChanged()), this, SLOT(scrolled()));
    connect(f, SIGNAL(heightChanged()), this, SLOT(scrolled()));
  }
  polish();
  emit flickableChanged();
}

void LineListSurface::layout(double viewportHeight, double width) {
  if (flick_ && flick_->window()) frames_.setWindow(flick_->window());
  if (!in_.singleLine && std::abs(width - width_) > 0.5) cache_.clear();  // wrapped to the old width
  width_ = width;
  list_->onLayout(viewportHeight > 0 ? std::optional<double>(viewportHeight) : std::nullopt, width);
  polish();
}

void LineListSurface::scrolled() {
  if (!polishing_) polish();
}

std::shared_ptr<LineListLayout> LineListSurface::makeLayout(const QString& text) const {
  auto l = std::make_shared<LineListLayout>();
  l->text = text;
  l->layout.setText(text);
  l->layout.setFont(font_);
  QTextOption o;
  o.setWrapMode(in_.singleLine ? QTextOption::NoWrap : QTextOption::WrapAtWordBoundaryOrAnywhere);
  o.setAlignment(Qt::AlignLeft);
  o.setTextDirection(Qt::LeftToRight);
  o.setUseDesignMetrics(!nativeText());
  l->layout.setTextOption(o);
  l->layout.setCacheEnabled(true);
  const double lineWidth = in_.singleLine ? static_cast<double>(INT_MAX / 256) : std::max(width_, 1.0);
  double y = 0, w = 0;
  l->layout.beginLayout();
  for (QTextLine line = l->layout.createLine(); line.isValid(); line = l->layout.createLine()) {
    line.setLineWidth(lineWidth);
    line.setPosition(QPointF(0, y));
    y += line.height() * in_.lineHeight;
    w = std::max(w, line.naturalTextWidth());
  }
  l->layout.endLayout();
  l->height = y;
  l->width = w;
  return l;
}

const std::shared_ptr<LineListLayout>& LineListSurface::layoutFor(std::size_t slot) {
  auto& l = cache_[slot];
  if (!l) l = makeLayout(lines_.at(static_cast<qsizetype>(list_->lineIndexOf(slot))));
  return l;
}

void LineListSurface::trimCache() {
  // Layouts a little beyond the range stay: a start of the layout (new lines, at estimated
  // heights) widens the range for a moment, and a scroll back finds them again.
  const std::size_t first = list_->first();
  const std::ptrdiff_t last = list_->last();
  if (last < static_cast<std::ptrdiff_t>(first)) {
    cache_.clear();
    return;
  }
  const std::size_t span = static_cast<std::size_t>(last) - first + 1;
  if (cache_.size() <= std::max<std::size_t>(256, 3 * span)) return;
  const std::size_t lo = first > span ? first - span : 0;
  const std::size_t hi = static_cast<std::size_t>(last) + span;
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->first < lo || it->first > hi)
      it = cache_.erase(it);
    else
      ++it;
  }
}

void LineListSurface::measureRange() {
  // Lay out the range's new slots and report their sizes; a report may move the range, whose
  // new slots follow (a few passes at most: each pass only adds slots at the range's ends).
  for (int pass = 0; pass < 16; ++pass) {
    list_->updateRange();
    const std::size_t first = list_->first();
    const std::ptrdiff_t last = list_->last();
    if (last < static_cast<std::ptrdiff_t>(first)) break;
    if (list_->generation() != reportedGeneration_) {
      reportedGeneration_ = list_->generation();
      reportedFirst_ = 1;
      reportedLast_ = 0;
    }
    measurements_.clear();
    for (std::size_t s = first; static_cast<std::ptrdiff_t>(s) <= last; ++s) {
      if (s >= reportedFirst_ && static_cast<std::ptrdiff_t>(s) <= reportedLast_) continue;
      const auto& l = layoutFor(s);
      measurements_.push_back({s, l->height, l->width});
    }
    reportedFirst_ = first;
    reportedLast_ = last;
    if (measurements_.empty()) break;
    list_->measured(measurements_);
    if (list_->first() == first && list_->last() == last) break;
  }
  trimCache();
}

void LineListSurface::placeLines() {
  // The slots inside the Flickable's window get a drawn line; the others give theirs back.
  std::size_t vf = 1;
  std::ptrdiff_t vl = 0;
  if (flick_ && in_.count && list_->last() >= static_cast<std::ptrdiff_t>(list_->first())) {
    const double top = viewport_->contentY() - y();
    const double bottom = top + flick_->height();
    if (bottom > 0 && top < totalHeight()) {
      vf = std::max(list_->slotAt(std::max(top, 0.0)), list_->first());
      vl = std::min(static_cast<std::ptrdiff_t>(list_->slotAt(std::max(bottom - 1, 0.0))), list_->last());
    }
  }
  for (auto it = shown_.begin(); it != shown_.end();) {
    if (it->first < vf || static_cast<std::ptrdiff_t>(it->first) > vl) {
      it->second->release();
      idle_.push_back(it->second);
      it = shown_.erase(it);
    } else {
      ++it;
    }
  }
  if (vl < static_cast<std::ptrdiff_t>(vf)) return;
  // The lines sit in a holder placed at a base slot's top, so that a change of the heights
  // above the base (a new start of the layout) moves the holder alone.
  if (!holder_) holder_ = new QQuickItem(this);
  if (static_cast<std::ptrdiff_t>(base_) > list_->last() || base_ < list_->first() || shown_.empty()) base_ = vf;
  const double baseTop = list_->prefix(base_);
  holder_->setPosition(QPointF(0, baseTop));
  double top = list_->prefix(vf) - baseTop;
  for (std::size_t s = vf; static_cast<std::ptrdiff_t>(s) <= vl; ++s) {
    const auto& l = layoutFor(s);
    LineListLine*& line = shown_[s];
    if (!line) {
      if (!idle_.empty()) {
        line = idle_.back();
        idle_.pop_back();
      } else {
        line = new LineListLine(holder_);
      }
      line->show(l, color_);
    } else if (line->layout() != l.get()) {
      line->show(l, color_);  // the slot was laid out afresh (new text, style or width)
    }
    line->setClip(!in_.singleLine);
    line->setPosition(QPointF(0, top));
    line->setSize(QSizeF(in_.singleLine ? l->width : width_, l->height));
    top += list_->slotHeight(s);
  }
}

LineListSurface::Hold LineListSurface::captureHold() const {
  Hold h;
  if (!flick_ || !viewport_->hasPosition() || publishedHeight_ < 0) return h;  // nothing drawn yet: the end
  if (viewport_->offset() - viewport_->minExtent() <= 1) return h;
  // The top-most drawn line is the one at the window's top edge.
  const LineListLine* top = nullptr;
  std::size_t slot = 0;
  for (const auto& [s, line] : shown_) {
    if (!top || s < slot) {
      top = line;
      slot = s;
    }
  }
  if (!top) return h;
  h.atEnd = false;
  h.slot = slot;
  h.screenTop = holder_->y() + top->y() + y() - viewport_->contentY();
  return h;
}

void LineListSurface::publish(const Hold& hold) {
  const double h = totalHeight(), w = contentWidth();
  if (h != publishedHeight_ || w != publishedWidth_) {
    publishedHeight_ = h;
    publishedWidth_ = w;
    setSize(QSizeF(w, h));
    emit extentChanged();
  }
  // What the window shows stays where it was while lines around it are measured or laid out
  // anew: at the newest end the view keeps to the end, elsewhere the line at the window's top
  // keeps its place on screen (reversed, the scroll offset follows the content's growth).
  if (flick_ && viewport_->hasPosition()) {
    if (hold.atEnd) {
      if (viewport_->offset() - viewport_->minExtent() > 0.01) viewport_->jumpTo(viewport_->minExtent());
    } else if (hold.slot < in_.count) {
      const double contentY = y() + list_->prefix(hold.slot) - hold.screenTop;
      const double maxY = std::max(0.0, flick_->property("contentHeight").toDouble() - flick_->height());
      const double clamped = std::clamp(contentY, 0.0, maxY);
      if (std::abs(clamped - viewport_->contentY()) > 0.01) flick_->setProperty("contentY", clamped);
    }
  }
  if (list_->first() != publishedFirst_ || list_->last() != publishedLast_) {
    publishedFirst_ = list_->first();
    publishedLast_ = list_->last();
    emit rangeChanged();
  }
}

void LineListSurface::updatePolish() {
  polishing_ = true;
  const Hold hold = hold_ ? *hold_ : captureHold();
  hold_.reset();
  // Wrapped lines wait for the width they wrap to.
  if (in_.singleLine || width_ > 0) measureRange();
  publish(hold);
  placeLines();
  polishing_ = false;
}

}  // namespace tavo::ui::kit
