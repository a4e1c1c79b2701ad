/*
 * Lets QML drive a lane pager: the view passes in page reports, page requests and drags, and the
 * pager object decides which move must follow, returned as a lower-case name. Until start() has
 * created the pager, the other calls change nothing and answer "none" or false where they return a
 * value.
 */
#include "ui/skeins/qt/lane_pager_item.hpp"

#include <QtQml>

namespace tavo::ui::skeins {
namespace {

QString moveName(LanePagerMove m) {
  switch (m) {
    case LanePagerMove::animate: return QStringLiteral("animate");
    case LanePagerMove::jump: return QStringLiteral("jump");
    case LanePagerMove::activate: return QStringLiteral("activate");
    case LanePagerMove::none: break;
  }
  return QStringLiteral("none");
}

}  // namespace

void QtLanePager::start(int effectiveIndex, bool showTabs) {
  pager_.emplace(effectiveIndex, showTabs);
  emit changed();
}

// Emits no changed(), so a stream of positions during a scroll does not make bindings evaluate
// again.
void QtLanePager::setViewPosition(bool hasPosition, double position, bool scrolling) {
  if (pager_) pager_->setViewPosition(hasPosition, position, scrolling);
}

bool QtLanePager::pageReported(int i) {
  if (!pager_) return false;
  const bool fresh = pager_->pageReported(i);
  emit changed();
  return fresh;
}

QString QtLanePager::goToPage(int i, bool animationsOn, bool touchHighlight) {
  if (!pager_) return moveName(LanePagerMove::none);
  const auto m = pager_->goToPage(i, animationsOn, touchHighlight);
  emit changed();
  return moveName(m);
}

QString QtLanePager::settle(int i) {
  if (!pager_) return moveName(LanePagerMove::none);
  const auto m = pager_->settle(i);
  // Only a jump raises the settle count and notifies; after any other answer the bindings are left
  // alone.
  if (m == LanePagerMove::jump) {
    ++settles_;
    emit changed();
  }
  return moveName(m);
}

bool QtLanePager::dragStarted() {
  // A refused drag gives the same false as a missing pager and emits nothing.
  if (!pager_ || !pager_->dragStarted()) return false;
  emit changed();
  return true;
}

void QtLanePager::dragEnded() {
  if (!pager_) return;
  pager_->dragEnded();
  emit changed();
}

QString QtLanePager::inputsChanged(int effectiveIndex, bool showTabs, bool animationsOn, bool touchHighlight) {
  if (!pager_) return moveName(LanePagerMove::none);
  const auto m = pager_->inputsChanged(effectiveIndex, showTabs, animationsOn, touchHighlight);
  emit changed();
  return moveName(m);
}

void QtLanePager::activate(int i) {
  if (!pager_) return;
  pager_->activate(i);
  emit changed();
}

void register_lane_pager_type() { qmlRegisterType<QtLanePager>("Tavo.Skeins", 1, 0, "LanePagerState"); }

}  // namespace tavo::ui::skeins
