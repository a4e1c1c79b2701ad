#include "ui/kit/qt/kit_line_list.hpp"

#include <QQuickWindow>
#include <algorithm>
#include <utility>

namespace tavo::ui::kit {

// The Flickable's vertical position seen reversed: offset 0 shows the bottom end.
class LineListModel::Viewport : public LogListViewport {
 public:
  explicit Viewport(QQuickItem* f) : f_(f) {}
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

 private:
  double contentY() const { return f_ ? f_->property("contentY").toDouble() : 0; }
  QPointer<QQuickItem> f_;
};

LineListModel::LineListModel(QObject* parent) : QAbstractListModel(parent) {
  viewport_ = std::make_unique<Viewport>(nullptr);
  apply();
}

LineListModel::~LineListModel() = default;

void LineListModel::apply() {
  VirtualLineList::Deps d;
  d.viewport = viewport_.get();
  d.frames = &frames_;
  d.rebuild = [this] { rebuild(); };
  in_.count = static_cast<std::size_t>(lines_.size());
  if (!list_) {
    list_ = std::make_unique<VirtualLineList>(d, in_);
  } else {
    list_->setInputs(in_);
  }
  rebuild();
}

void LineListModel::setLines(const QStringList& l) {
  lines_ = l;
  textsChanged_ = true;
  apply();
  emit inputsChanged();
}
void LineListModel::setFontSize(double v) {
  if (v <= 0 || v == in_.fontSize) return;
  in_.fontSize = v;
  apply();
  emit inputsChanged();
}
void LineListModel::setLineHeight(double v) {
  if (v <= 0 || v == in_.lineHeight) return;
  in_.lineHeight = v;
  apply();
  emit inputsChanged();
}
void LineListModel::setSingleLine(bool v) {
  if (v == in_.singleLine) return;
  in_.singleLine = v;
  apply();
  emit inputsChanged();
}

void LineListModel::setFlickable(QQuickItem* f) {
  if (f == flick_) return;
  flick_ = f;
  viewport_->setTarget(f);
  frames_.setWindow(f ? f->window() : nullptr);
  emit flickableChanged();
}

void LineListModel::layout(double viewportHeight, double width) {
  if (flick_ && flick_->window()) frames_.setWindow(flick_->window());
  list_->onLayout(viewportHeight > 0 ? std::optional<double>(viewportHeight) : std::nullopt, width);
  list_->updateRange();
  rebuild();
}

void LineListModel::measured(int slot, double height, double width) {
  if (slot < 0 || static_cast<std::size_t>(slot) >= in_.count) return;
  list_->measured(static_cast<std::size_t>(slot), height, width);
}

void LineListModel::scrolled() {
  if (list_->updateRange()) rebuild();
}

void LineListModel::rebuild() {
  // A delegate made while the rows change reports its size at once, which may move the
  // range again: that change follows once the current one is complete.
  if (rebuilding_) {
    rebuildAgain_ = true;
    return;
  }
  rebuilding_ = true;
  do {
    rebuildAgain_ = false;
    offerRange();
  } while (rebuildAgain_);
  rebuilding_ = false;
}

void LineListModel::offerRange() {
  // Lines that stay in the range keep their delegates (their tops move as heights are
  // measured, their texts are offered again only after new lines came); the range grows and
  // shrinks at its ends; only a range that shares no line with the last is offered afresh.
  const std::size_t first = list_->first();
  const std::ptrdiff_t last = list_->last();
  const bool texts = std::exchange(textsChanged_, false);
  const QList<int> roles = texts ? QList<int>{TopRole, TextRole} : QList<int>{TopRole};
  const auto signedFirst = static_cast<std::ptrdiff_t>(first);
  const bool overlap = rowCount() > 0 && last >= signedFirst && signedFirst <= shownLast_ &&
                       last >= static_cast<std::ptrdiff_t>(shownFirst_);
  if (overlap) {
    if (first > shownFirst_) {
      beginRemoveRows({}, 0, static_cast<int>(first - shownFirst_) - 1);
      shownFirst_ = first;
      endRemoveRows();
    }
    if (last < shownLast_) {
      beginRemoveRows({}, static_cast<int>(last - static_cast<std::ptrdiff_t>(shownFirst_)) + 1, rowCount() - 1);
      shownLast_ = last;
      endRemoveRows();
    }
    if (rowCount() > 0) emit dataChanged(index(0), index(rowCount() - 1), roles);
    if (first < shownFirst_) {
      beginInsertRows({}, 0, static_cast<int>(shownFirst_ - first) - 1);
      shownFirst_ = first;
      endInsertRows();
    }
    if (last > shownLast_) {
      beginInsertRows({}, rowCount(), static_cast<int>(last - static_cast<std::ptrdiff_t>(shownFirst_)));
      shownLast_ = last;
      endInsertRows();
    }
  } else if (shownFirst_ != first || shownLast_ != last) {
    beginResetModel();
    shownFirst_ = first;
    shownLast_ = last;
    endResetModel();
  }
  emit layoutChanged();
}

int LineListModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid() || shownLast_ < static_cast<std::ptrdiff_t>(shownFirst_)) return 0;
  return static_cast<int>(shownLast_ - static_cast<std::ptrdiff_t>(shownFirst_) + 1);
}

QVariant LineListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const std::size_t slot = shownFirst_ + static_cast<std::size_t>(index.row());
  if (slot >= in_.count) return {};
  switch (role) {
    case TextRole: return lines_.at(static_cast<qsizetype>(list_->lineIndexOf(slot)));
    case TopRole: return list_->prefix(slot);
    case SlotRole: return static_cast<int>(slot);
    default: return {};
  }
}

QHash<int, QByteArray> LineListModel::roleNames() const {
  return {{TextRole, "line"}, {TopRole, "lineTop"}, {SlotRole, "lineSlot"}};
}

}  // namespace tavo::ui::kit
